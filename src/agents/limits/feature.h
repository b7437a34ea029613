#pragma once
// The limits service plugged into the host: LIMITS_WATCH, LIMITS_ACK and the
// limits edits of CONTINUE_EDIT reach the service, each link's end reaches its
// Gone, and the service reaches a link through AGENT_LIMITS and
// AGENT_LIMIT_ALERT.

#include <filesystem>
#include <memory>

#include "agents/limits/service.h"
#include "core/protocol/kinds.h"
#include "host/feature.h"
#include "host/per_peer.h"

namespace quillmere::store {
class Store;
}

namespace quillmere::agents::limits {

class Feature : public host::Feature {
 public:
  explicit Feature(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  // Among the records after the sessions (and the disk to come); its kinds
  // stop here even without a service.
  static host::Declared Declaration() {
    return {.place = {.records = 100, .unlinked = 90},
            .takes = {protocol::kLimitsWatch, protocol::kLimitsAck, protocol::kContinueEdit},
            .sends = {protocol::kAgentLimits, protocol::kAgentLimitAlert},
            .words = {{"agentLimits", 150}, {"agentLimitsEdit", 155}}};
  }
  host::Declared declared() const override { return Declaration(); }
  std::vector<std::string> Caps() const override { return {"agentLimits", "agentLimitsEdit"}; }

  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<host::Peer>& peer) override;

  Service& service() { return *service_; }
  // For callers that may outlive the feature: they hold it weakly.
  std::weak_ptr<Service> weak_service() const { return service_; }

 private:
  std::shared_ptr<Client> ClientOf(const std::shared_ptr<host::Peer>& peer);

  const std::shared_ptr<Service> service_;
  host::PerPeer<Client> clients_;
};

// The service of a host's data folder over the agents' folders in the user's
// home, started, with the devices that are no longer paired forgotten; mail
// may be null.
std::shared_ptr<Feature> StartFeature(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& version, store::Store& pairing, mailbox::Sender* mail);

}  // namespace quillmere::agents::limits

#pragma once
// The limits service plugged into the host: LIMITS_WATCH, LIMITS_ACK and the
// limits edits of CONTINUE_EDIT reach the service, each link's end reaches its
// Gone, and the service reaches a link through AGENT_LIMITS and
// AGENT_LIMIT_ALERT.

#include <memory>

#include "agents/limits/service.h"
#include "host/feature.h"
#include "host/link_clients.h"

namespace quillmere::store {
class Store;
}

namespace quillmere::limits {

class Feature : public host::Feature {
 public:
  explicit Feature(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  host::Stage stage() const override { return host::Stage::kLimits; }

  bool Received(const std::shared_ptr<host::Link>& link, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<host::Link>& link) override;

  Service& service() { return *service_; }

 private:
  std::shared_ptr<Client> ClientOf(const std::shared_ptr<host::Link>& link);

  std::shared_ptr<Service> service_;
  host::LinkClients<Client> clients_;
};

// The service of a host's data folder, started, with the devices that are no
// longer paired forgotten; mail may be null.
std::shared_ptr<Feature> StartFeature(const std::string& dir, const std::string& name, const std::string& version,
                                      store::Store& pairing, mailbox::Sender* mail);

}  // namespace quillmere::limits

#pragma once
// The disk report on the links: the "disk" flag of AGENT_WATCH asks the
// service for reports, a link's end drops it, and the service reaches a link
// through AGENT_DISK. It learns the live sessions as one of the sessions
// service's background watchers.

#include <filesystem>
#include <memory>

#include "agents/disk/service.h"
#include "agents/sessions/service.h"
#include "core/protocol/kinds.h"
#include "host/feature.h"
#include "host/host.h"
#include "host/per_peer.h"

namespace quillmere::agents::disk {

class Feature : public host::Feature {
 public:
  explicit Feature(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  // After the sessions, which read AGENT_WATCH too; nothing after this one sees it.
  static host::Declared Declaration() {
    return {.place = {.records = 90, .unlinked = 70},
            .takes = {protocol::kAgentWatch},
            .sends = {protocol::kAgentDisk},
            .words = {{"agentDisk", 130}}};
  }
  host::Declared declared() const override { return Declaration(); }
  std::vector<std::string> Caps() const override;
  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<host::Peer>& peer) override;

 private:
  const std::shared_ptr<Service> service_;
  host::PerPeer<Client> clients_;
};

// The sessions service's watcher for the disk report: it hands the live
// sessions outside WSL that have a folder to the service, and never asks
// for checks of its own.
class SessionsWatcher : public agents::sessions::Background {
 public:
  explicit SessionsWatcher(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  void Checked(const std::vector<agents::sessions::Session>& list, base::Time now) override;
  void Stopped() override;
  bool Wanted(base::Time) override { return false; }
  void Watches(const std::shared_ptr<agents::sessions::Client>&, bool) override {}

  static std::vector<Session> Of(const std::vector<agents::sessions::Session>& list);

 private:
  const std::shared_ptr<Service> service_;
};

// The service for the user's home and the data folder, joined to the host's
// links and to the sessions service.
std::shared_ptr<Service> StartFeature(host::Host& host, agents::sessions::Service& sessions,
                                      const std::filesystem::path& dir);

}  // namespace quillmere::agents::disk

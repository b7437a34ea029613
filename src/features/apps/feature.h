#pragma once
// The host's wiring of the app and window service: APPS_IN records reach the
// service, acting only for a link that controls the computer, and a link's
// end lets go of its subscriptions.

#include <memory>

#include "core/protocol/kinds.h"
#include "features/apps/service.h"
#include "host/feature.h"
#include "host/per_peer.h"

namespace quillmere::apps {

class Feature : public host::Feature {
 public:
  explicit Feature(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  // Among the records after the files; "windows" after the host's "displays".
  static host::Declared Declaration() {
    return {.place = {.records = 30, .unlinked = 30},
            .reads = {{protocol::kAppsFirst, protocol::kAppsLast}},
            .sends = {{protocol::kAppsOutFirst, protocol::kAppsOutLast}},
            .words = {{"windows", 100}}};
  }
  host::Declared declared() const override { return Declaration(); }
  void Joined(host::FeatureHost& host) override { host_ = &host; }
  // "windows" while the desktop's shell serves.
  std::vector<std::string> Caps() const override;
  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<host::Peer>& peer) override;

 private:
  const std::shared_ptr<Service> service_;
  host::FeatureHost* host_ = nullptr;
  host::PerPeer<Client> clients_;
};

}  // namespace quillmere::apps

#pragma once
// The host's wiring of the work kind: CLIENT_INFO's "work" sets a phone's
// level, STOP_PICTURE and the link's end set it to 0.

#include <memory>

#include "core/protocol/kinds.h"
#include "features/workkind/workkind.h"
#include "host/feature.h"
#include "host/per_peer.h"

namespace quillmere::workkind {

class Feature : public host::Feature {
 public:
  explicit Feature(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  // The last feature to look at CLIENT_INFO; among the first to hear a link went.
  static host::Declared Declaration() {
    return {.place = {.records = 150, .unlinked = 50},
            .reads = {protocol::kClientInfo, protocol::kStopPicture},
            .sends = {protocol::kWorkKind}};
  }
  host::Declared declared() const override { return Declaration(); }
  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<host::Peer>& peer) override;

 private:
  std::shared_ptr<Client> ClientOf(const std::shared_ptr<host::Peer>& peer);

  const std::shared_ptr<Service> service_;
  host::PerPeer<Client> clients_;
};

}  // namespace quillmere::workkind

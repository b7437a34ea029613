/*
 * Passes records in the apps range to the service, together with whether the peer may act, and
 * tells the service when a peer's client is gone.
 */
#include "features/apps/feature.h"

#include "core/protocol/kinds.h"

namespace quillmere::apps {

namespace {

struct Sender final : Client, host::WeakPeer {
  using WeakPeer::WeakPeer;
  base::Status SendApps(uint8_t kind, std::span<const uint8_t> payload) override { return Send(kind, payload); }
};

}  // namespace

std::vector<std::string> Feature::Caps() const {
  if (service_ && service_->Ready()) return {"windows"};
  return {};
}

bool Feature::Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind < protocol::kAppsFirst || kind > protocol::kAppsLast || !service_) return false;
  // Looking is open to every peer; acting needs a joined host that says this peer controls. A
  // refused act is still passed on, marked as not allowed, so the service can answer it.
  const bool acts = (kind >= protocol::kActivateApp && kind <= protocol::kRaiseApp) || kind == protocol::kGoToWindow ||
                    kind == protocol::kCloseWindow;
  service_->Received(clients_.Of<Sender>(peer), kind, payload, !acts || (host_ && host_->Controls(*peer)));
  return true;
}

void Feature::Unlinked(const std::shared_ptr<host::Peer>& peer) {
  const auto client = clients_.Take(peer.get());
  if (client && service_) service_->Gone(client.get());
}

}  // namespace quillmere::apps

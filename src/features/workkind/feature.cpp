#include "features/workkind/feature.h"

#include "core/base/json.h"
#include "core/base/json_members.h"
#include "core/protocol/kinds.h"

namespace quillmere::workkind {

namespace {

struct Sender final : Client, host::WeakPeer {
  using WeakPeer::WeakPeer;
  base::Status SendWorkKind(std::span<const uint8_t> payload) override { return Send(protocol::kWorkKind, payload); }
};

}  // namespace

std::shared_ptr<Client> Feature::ClientOf(const std::shared_ptr<host::Peer>& peer) {
  return clients_.Of<Sender>(peer);
}

bool Feature::Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  if (!service_) return false;
  if (kind == protocol::kStopPicture) {
    service_->Want(ClientOf(peer), 0);
  } else if (kind == protocol::kClientInfo) {
    int level = 0;  // a missing or unreadable "work" asks for nothing
    if (const auto j = base::ParseJson(base::AsText(payload)); j && j->is_object()) {
      // Only an integer asks; one beyond the 64-bit range asks for the most.
      if (const auto v = base::FindInt(*j, "work", {.decimals = false})) level = *v < 0 ? 0 : *v > 2 ? 2 : int(*v);
    }
    service_->Want(ClientOf(peer), level);
  }
  return false;  // the link's own handling sees both
}

void Feature::Unlinked(const std::shared_ptr<host::Peer>& peer) {
  const auto client = clients_.Take(peer.get());
  if (client && service_) service_->Want(client, 0);
}

}  // namespace quillmere::workkind

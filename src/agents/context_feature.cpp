#include "agents/context_feature.h"

#include "core/base/json.h"
#include "core/protocol/kinds.h"

namespace quillmere::agents {

namespace {

struct Sender final : Client, host::WeakPeer {
  using WeakPeer::WeakPeer;
  base::Status SendAgentContext(std::span<const uint8_t> payload) override {
    return Send(protocol::kAgentContext, payload);
  }
};

bool WantsAgents(std::span<const uint8_t> payload) {
  auto j = base::ParseJson(base::AsText(payload));
  if (!j || !j->is_object()) return false;
  auto it = j->find("agents");
  return it != j->end() && it->is_number() && it->get<double>() > 0;
}

}  // namespace

bool ContextFeature::Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind,
                              std::span<const uint8_t> payload) {
  if (kind != protocol::kClientInfo) return false;
  const bool on = WantsAgents(payload);
  // Only a link that asks is kept; one that never did has nothing to stop.
  const auto client = on ? clients_.Of<Sender>(peer) : clients_.Find(peer.get());
  if (client) service_->Want(client, on);
  return false;
}

void ContextFeature::Unlinked(const std::shared_ptr<host::Peer>& peer) {
  if (auto client = clients_.Take(peer.get())) service_->Gone(client);
}

}  // namespace quillmere::agents

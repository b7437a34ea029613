#pragma once
// The agent context feature of links: a phone whose client information asks
// for agents ("agents" above 0) is handed to the agent context service, which
// sends it AGENT_CONTEXT records until it stops asking or its link ends.

#include <memory>

#include "agents/context_service.h"
#include "core/protocol/kinds.h"
#include "host/feature.h"
#include "host/per_peer.h"

namespace quillmere::agents {

class ContextFeature : public host::Feature {
 public:
  explicit ContextFeature(std::shared_ptr<ContextService> service) : service_(std::move(service)) {}

  // Looks at CLIENT_INFO after the sound, but leaves it to the host; among
  // the first to hear a link went.
  static host::Declared Declaration() {
    return {.place = {.records = 140, .unlinked = 40},
            .reads = {protocol::kClientInfo},
            .sends = {protocol::kAgentContext}};
  }
  host::Declared declared() const override { return Declaration(); }
  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<host::Peer>& peer) override;

 private:
  const std::shared_ptr<ContextService> service_;
  host::PerPeer<Client> clients_;
};

}  // namespace quillmere::agents

#pragma once
// The agent context feature of links: a phone whose client information asks
// for agents ("agents" above 0) is handed to the agent context service, which
// sends it AGENT_CONTEXT records until it stops asking or its link ends.

#include <memory>

#include "agents/context_service.h"
#include "host/feature.h"
#include "host/link_clients.h"

namespace quillmere::host {

class AgentContextFeature : public Feature {
 public:
  explicit AgentContextFeature(std::shared_ptr<agents::ContextService> service) : service_(std::move(service)) {}

  // Looks at CLIENT_INFO but leaves it to the host.
  Stage stage() const override { return Stage::kAgents; }
  bool Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<Link>& link) override;

 private:
  std::shared_ptr<agents::ContextService> service_;
  LinkClients<agents::Client> clients_;
};

}  // namespace quillmere::host

#include "host/agent_context.h"

#include "base/json.h"
#include "host/kinds.h"
#include "host/link.h"

namespace quillmere::host {

namespace {

// The link's sender of AGENT_CONTEXT; holds the link weakly, so a record
// still waiting in an outbox never keeps an ended link alive.
class LinkClient : public agents::Client {
 public:
  explicit LinkClient(const std::shared_ptr<Link>& link) : link_(link) {}
  base::Status SendAgentContext(std::span<const uint8_t> payload) override {
    auto link = link_.lock();
    if (!link) return base::Fail("the link has ended");
    return link->Send(kAgentContext, payload);
  }

 private:
  std::weak_ptr<Link> link_;
};

bool WantsAgents(std::span<const uint8_t> payload) {
  auto j = base::ParseJson(base::AsText(payload));
  if (!j || !j->is_object()) return false;
  auto it = j->find("agents");
  return it != j->end() && it->is_number() && it->get<double>() > 0;
}

}  // namespace

bool AgentContextFeature::Received(const std::shared_ptr<Link>& link, uint8_t kind,
                                   std::span<const uint8_t> payload) {
  if (kind != kClientInfo) return false;
  const bool on = WantsAgents(payload);
  // Only a link that asks is kept; one that never did has nothing to stop.
  const auto client = on ? clients_.Of<LinkClient>(link) : clients_.Find(link.get());
  if (client) service_->Want(client, on);
  return false;
}

void AgentContextFeature::Unlinked(const std::shared_ptr<Link>& link) {
  if (auto client = clients_.Take(link.get())) service_->Gone(client);
}

}  // namespace quillmere::host

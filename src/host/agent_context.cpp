/*
 * Signs links up for agent context when their CLIENT_INFO asks for it, and passes the service's
 * payloads on to them as records. Received keeps one client per link in a map under mu_, and
 * Unlinked takes it out and tells the service. The service is called with the lock released.
 */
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
    // The strong pointer keeps the link alive until Send returns.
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
  // A number above zero means yes; true, "1" and 0 all mean no.
  return it != j->end() && it->is_number() && it->get<double>() > 0;
}

}  // namespace

bool AgentContextFeature::Received(const std::shared_ptr<Link>& link, uint8_t kind,
                                   std::span<const uint8_t> payload) {
  if (kind != kClientInfo) return false;
  const bool on = WantsAgents(payload);
  std::shared_ptr<agents::Client> client;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(link.get());
    if (it != clients_.end()) {
      // A known client is used even when on is false, so a later CLIENT_INFO can withdraw the
      // wish. A link that never asked gets no client.
      client = it->second;
    } else if (on) {
      client = clients_.emplace(link.get(), std::make_shared<LinkClient>(link)).first->second;
    }
  }
  if (client) service_->Want(client, on);
  return false;
}

void AgentContextFeature::Unlinked(const std::shared_ptr<Link>& link) {
  std::shared_ptr<agents::Client> client;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(link.get());
    if (it == clients_.end()) return;
    client = std::move(it->second);
    clients_.erase(it);
  }
  service_->Gone(client);
}

}  // namespace quillmere::host

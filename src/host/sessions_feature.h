#pragma once
// The agent sessions on the links: a phone whose client information asks for
// "agentSessions", or that has its sessions screen open (AGENT_WATCH), gets
// the session list; its session actions (AGENT_REQUEST) go to the service.

#include <map>
#include <memory>
#include <mutex>

#include "agents/guard/desk.h"
#include "agents/sessions/service.h"
#include "apps/service.h"
#include "host/feature.h"

namespace quillmere::host {

class SessionsFeature : public Feature {
 public:
  explicit SessionsFeature(std::shared_ptr<agents::sessions::Service> service) : service_(std::move(service)) {}

  Stage stage() const override { return Stage::kSessions; }
  void Joined(FeatureHost& host) override { host_ = &host; }

  bool Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<Link>& link) override;

  // The service's view of the guard desk: its questions shown in the list,
  // its answers, stops and background settling.
  static agents::sessions::Guard GuardOf(const std::shared_ptr<guard::Desk>& desk);
  // The desktop's windows as the sessions see them; a shell that cannot serve lists none.
  static agents::sessions::Service::WindowSource WindowsOf(std::shared_ptr<apps::Shell> shell);

 private:
  std::shared_ptr<agents::sessions::Client> ClientOf(const std::shared_ptr<Link>& link);

  std::shared_ptr<agents::sessions::Service> service_;
  FeatureHost* host_ = nullptr;
  std::mutex mu_;
  std::map<const Link*, std::shared_ptr<agents::sessions::Client>> clients_;
};

}  // namespace quillmere::host

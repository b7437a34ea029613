#pragma once
// The agent sessions on the links: a phone whose client information asks for
// "agentSessions", or that has its sessions screen open (AGENT_WATCH), gets
// the session list; its session actions (AGENT_REQUEST) go to the service.

#include <memory>
#include <mutex>

#include "agents/focus.h"
#include "agents/guard/desk.h"
#include "agents/sessions/actor.h"
#include "agents/sessions/service.h"
#include "apps/service.h"
#include "host/feature.h"
#include "host/link_clients.h"

namespace quillmere::host {

// The computer's keyboard for the session actor: the screen's input of the
// host the sessions feature joined; before that and once the host ends no key
// is typed.
class HostKeyboard : public agents::sessions::Keyboard {
 public:
  void Attach(FeatureHost& host);
  bool TypeKey(const std::string& name) override;
  bool TypeText(const std::string& text) override;

 private:
  bool Run(const std::function<base::Status(FeatureHost&)>& fn);

  std::mutex mu_;
  std::function<void(const std::function<void(FeatureHost&)>&)> within_;  // guarded by the host's life
};

class SessionsFeature : public Feature {
 public:
  explicit SessionsFeature(std::shared_ptr<agents::sessions::Service> service,
                           std::shared_ptr<HostKeyboard> keys = nullptr)
      : service_(std::move(service)), keys_(std::move(keys)) {}

  Stage stage() const override { return Stage::kSessions; }
  void Joined(FeatureHost& host) override;

  bool Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<Link>& link) override;

  // The service's view of the guard desk: its questions shown in the list,
  // its answers, stops and background settling.
  static agents::sessions::Guard GuardOf(const std::shared_ptr<guard::Desk>& desk);
  // The desktop's windows as the sessions see them; a shell that cannot serve lists none.
  static agents::sessions::Service::WindowSource WindowsOf(std::shared_ptr<apps::Shell> shell);
  // The desktop of the actor's window route: the window in front from the
  // focus source, the windows and bringing one forward from the shell.
  static std::shared_ptr<agents::sessions::Desktop> DesktopOf(std::shared_ptr<apps::Shell> shell,
                                                              std::shared_ptr<agents::FocusSource> focus);

 private:
  std::shared_ptr<agents::sessions::Client> ClientOf(const std::shared_ptr<Link>& link);

  std::shared_ptr<agents::sessions::Service> service_;
  const std::shared_ptr<HostKeyboard> keys_;
  FeatureHost* host_ = nullptr;
  LinkClients<agents::sessions::Client> clients_;
};

}  // namespace quillmere::host

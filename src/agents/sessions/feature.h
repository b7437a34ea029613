#pragma once
// The agent sessions on the links: a phone whose client information asks for
// "agentSessions", or that has its sessions screen open (AGENT_WATCH), gets
// the session list; its session actions (AGENT_REQUEST) go to the service.

#include <memory>
#include <mutex>

#include "agents/guard/desk.h"
#include "agents/sessions/actor.h"
#include "agents/sessions/service.h"
#include "core/protocol/kinds.h"
#include "features/apps/focus.h"
#include "features/apps/service.h"
#include "host/feature.h"
#include "host/per_peer.h"

namespace quillmere::agents::sessions {

// The computer's keyboard for the session actor: the screen's input of the
// host the sessions feature joined; before that and once the host ends no key
// is typed.
class HostKeyboard : public Keyboard {
 public:
  void Attach(host::FeatureHost& host);
  bool TypeKey(const std::string& name) override;
  bool TypeText(const std::string& text) override;

 private:
  bool Run(const std::function<base::Status(host::FeatureHost&)>& fn);

  std::mutex mu_;
  std::function<void(const std::function<void(host::FeatureHost&)>&)> within_;  // guarded by the host's life
};

class Feature : public host::Feature {
 public:
  explicit Feature(std::shared_ptr<Service> service, std::shared_ptr<HostKeyboard> keys = nullptr)
      : service_(std::move(service)), keys_(std::move(keys)) {}

  // Among the records after the guard, which answers its own AGENT_REQUEST;
  // no feature after this one sees AGENT_REQUEST.
  static host::Declared Declaration() {
    return {.place = {.records = 80, .unlinked = 60},
            .takes = {protocol::kAgentRequest},
            .reads = {protocol::kClientInfo, protocol::kAgentWatch},
            .sends = {protocol::kAgentSessions, protocol::kAgentResult},
            .words = {{"agentSessions", 110}, {"agentWatch", 115}}};
  }
  host::Declared declared() const override { return Declaration(); }
  std::vector<std::string> Caps() const override { return {"agentSessions", "agentWatch"}; }
  void Joined(host::FeatureHost& host) override;

  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<host::Peer>& peer) override;

  // The service's view of the guard desk: its questions shown in the list,
  // its answers, stops and background settling.
  static Guard GuardOf(const std::shared_ptr<agents::guard::Desk>& desk);
  // The desktop's windows as the sessions see them; a shell that cannot serve lists none.
  static Service::WindowSource WindowsOf(std::shared_ptr<apps::Shell> shell);
  // The desktop of the actor's window route: the window in front from the
  // focus source, the windows and bringing one forward from the shell.
  static std::shared_ptr<Desktop> DesktopOf(std::shared_ptr<apps::Shell> shell,
                                            std::shared_ptr<apps::FocusSource> focus);

 private:
  std::shared_ptr<Client> ClientOf(const std::shared_ptr<host::Peer>& peer);

  const std::shared_ptr<Service> service_;
  const std::shared_ptr<HostKeyboard> keys_;
  host::FeatureHost* host_ = nullptr;
  // The host while it lives, for the clients' window following from the actions' tasks.
  std::function<void(const std::function<void(host::FeatureHost&)>&)> within_;
  host::PerPeer<Client> clients_;
};

}  // namespace quillmere::agents::sessions

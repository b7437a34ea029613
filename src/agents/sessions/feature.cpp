/*
 * Joins the session service to the host: messages from a peer become service calls, and the
 * service's replies, typed keys and window requests go back out through small adapters. Joined
 * must run first, because it sets the guarded access to the host that new Senders copy and the
 * keyboard needs. One client is kept per peer from its first relevant message until Unlinked takes
 * it out.
 */
#include "agents/sessions/feature.h"

#include "core/base/bytes.h"
#include "core/base/json.h"
#include "core/protocol/kinds.h"

namespace quillmere::agents::sessions {
namespace {

using host::FeatureHost;

// Runs a function with the host while the host lives.
using Within = std::function<void(const std::function<void(FeatureHost&)>&)>;

// The service's view of one peer. It holds the peer weakly, so a Sender kept by the service
// doesn't keep a closed link alive; once the peer is gone, following does nothing, Phone is false
// and Device is empty.
struct Sender final : Client, Follower, host::WeakPeer {
  Sender(const std::shared_ptr<host::Peer>& peer, Within host) : WeakPeer(peer), host_(std::move(host)) {}
  void FollowWindow(const apps::Window& w) override {
    auto p = lock();
    if (p && host_) host_([&](FeatureHost& h) { h.FollowWindow(p, w.x, w.y, w.w, w.h); });
  }
  void SendAgentSessions(const std::string& payload) override { (void)Send(protocol::kAgentSessions, payload); }
  void SendAgentResult(const std::string& payload) override { (void)Send(protocol::kAgentResult, payload); }
  bool Phone() const override {
    auto p = lock();
    return p && p->ClientKind().empty();
  }
  std::string Device() const override {
    auto p = lock();
    return p ? p->DeviceId() : std::string();
  }

 private:
  const Within host_;
};

// Gives nothing for broken JSON and for valid JSON that isn't an object, so callers can look up
// fields directly.
std::optional<base::Json> Object(std::span<const uint8_t> payload) {
  auto j = base::ParseJson(base::AsText(payload));
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// The evdev keys of the actor's named keys; any other name is typed as its
// first character, whatever the keyboard's layout (a digit key is "&" on some).
std::vector<uint32_t> KeyCodes(const std::string& name) {
  constexpr uint32_t kEsc = 1, kEnter = 28, kLeftCtrl = 29, kC = 46;
  if (name == "esc") return {kEsc};
  if (name == "enter") return {kEnter};
  if (name == "ctrl-c") return {kLeftCtrl, kC};
  // Empty tells TypeKey to type the name as text instead.
  return {};
}

// The first character of a name (whole, when it is UTF-8).
std::string FirstCharacter(const std::string& name) {
  // The lead byte gives the length: "5" is one byte, while "é" starts with 0xC3 and takes two. A
  // character cut short yields what is there, as substr stops at the end.
  size_t n = 1;
  const auto lead = static_cast<unsigned char>(name[0]);
  if (lead >= 0xF0) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC0) {
    n = 2;
  }
  return name.substr(0, n);
}

class ShellDesktop : public Desktop {
 public:
  ShellDesktop(std::shared_ptr<apps::Shell> shell, std::shared_ptr<apps::FocusSource> focus)
      : shell_(std::move(shell)), focus_(std::move(focus)) {}

  base::Result<apps::Focus> Focus() override { return focus_->Now(); }
  base::Result<std::vector<apps::Window>> Windows() override {
    if (!shell_->Available()) return base::Fail("the desktop's shell isn't answering");
    auto listed = shell_->ListWindows();
    if (!listed) return tl::unexpected(listed.error());
    return std::move(listed->windows);
  }
  base::Status WindowAction(const std::string& action, uint64_t id) override {
    apps::Result r = shell_->WindowAction(action, id);
    // A refusal without a reason still needs a text to show.
    if (!r.ok) return base::Fail(r.message.empty() ? "That window didn't come forward." : r.message);
    return base::Ok();
  }

 private:
  const std::shared_ptr<apps::Shell> shell_;
  const std::shared_ptr<apps::FocusSource> focus_;
};

}  // namespace

void HostKeyboard::Attach(FeatureHost& host) {
  std::lock_guard lock(mu_);
  within_ = host.life().Guard([&host](const std::function<void(FeatureHost&)>& fn) { fn(host); });
}

bool HostKeyboard::Run(const std::function<base::Status(FeatureHost&)>& fn) {
  // The function is copied under the lock and called after its release, so a slow host call
  // doesn't block Attach or another key, and a call that comes back here can't deadlock.
  std::function<void(const std::function<void(FeatureHost&)>&)> within;
  {
    std::lock_guard lock(mu_);
    within = within_;
  }
  // Stays false when no host was attached or the guard doesn't run the function, so the caller
  // sees the key as not typed.
  bool ok = false;
  if (within) within([&](FeatureHost& host) { ok = fn(host).has_value(); });
  return ok;
}

bool HostKeyboard::TypeKey(const std::string& name) {
  if (name.empty()) return false;
  const std::vector<uint32_t> codes = KeyCodes(name);
  if (codes.empty()) return Run([&](FeatureHost& host) { return host.TypeText(FirstCharacter(name)); });
  return Run([&](FeatureHost& host) { return host.TapKeys(codes); });
}

bool HostKeyboard::TypeText(const std::string& text) {
  return Run([&](FeatureHost& host) { return host.TypeText(text); });
}

void Feature::Joined(FeatureHost& host) {
  host_ = &host;
  within_ = host.life().Guard([&host](const std::function<void(FeatureHost&)>& fn) { fn(host); });
  if (keys_) keys_->Attach(host);
}

std::shared_ptr<Desktop> Feature::DesktopOf(std::shared_ptr<apps::Shell> shell,
                                           std::shared_ptr<apps::FocusSource> focus) {
  // ShellDesktop uses both pointers unchecked, so without either there is no desktop at all.
  if (!shell || !focus) return nullptr;
  return std::make_shared<ShellDesktop>(std::move(shell), std::move(focus));
}

std::shared_ptr<Client> Feature::ClientOf(const std::shared_ptr<host::Peer>& peer) {
  return clients_.Of<Sender>(peer, within_);
}

// Returns true only for an agent request handled here. Client info and watch messages return false
// even after use, so others can read them too.
bool Feature::Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind == protocol::kClientInfo) {
    auto j = Object(payload);
    bool on = false;
    if (j) {
      auto it = j->find("agentSessions");
      // Only a number above 0 turns sessions on; a missing field, a string or 0 is off.
      on = it != j->end() && it->is_number() && it->get<double>() > 0;
    }
    // Off from a peer that has no client changes nothing, so none is made just to say so.
    if (!on && !clients_.Find(peer.get())) return false;
    service_->Want(ClientOf(peer), on);
    return false;
  }
  if (kind == protocol::kAgentWatch) {
    service_->Watch(ClientOf(peer), WatchMsg::Decode(payload));
    // The disk report after this feature reads its "disk" flag.
    return false;
  }
  if (kind == protocol::kAgentRequest) {
    auto j = Object(payload);
    // Stays empty when the payload is broken or has no text op; the service then gets the payload
    // as it came.
    std::string op;
    if (j) {
      auto it = j->find("op");
      if (it != j->end() && it->is_string()) op = it->get<std::string>();
    }
    // The keep-awake and guard-settings wirings have their own ops.
    if (op == "awake" || op == "guardSet") return false;
    // The link that gets the picture, and deck links, control this computer.
    service_->Received(ClientOf(peer), payload, host_ && host_->Controls(*peer));
    return true;
  }
  return false;
}

void Feature::Unlinked(const std::shared_ptr<host::Peer>& peer) {
  // A peer that never had a client is ignored. Taking it out first means the service hears of each
  // departure once.
  if (auto client = clients_.Take(peer.get())) service_->Gone(client);
}

// A shell that isn't available gives an empty list, so scans go on without windows, whereas a
// failed listing is an error. The shell must not be null, and the returned function keeps it
// alive.
Service::WindowSource Feature::WindowsOf(std::shared_ptr<apps::Shell> shell) {
  return [shell]() -> base::Result<std::vector<Window>> {
    std::vector<Window> out;
    if (!shell->Available()) return out;
    auto listed = shell->ListWindows();
    if (!listed) return tl::unexpected(listed.error());
    out.reserve(listed->windows.size());
    for (const apps::Window& w : listed->windows) {
      out.push_back({.id = w.id, .pid = static_cast<int>(w.pid), .app_name = w.app_name, .app_id = w.app,
                     .title = w.title, .focused = w.focused});
    }
    return out;
  };
}

// Wraps the desk in plain functions that speak JSON and Result. Each holds a share of the desk, so
// it lives as long as any of them.
Guard Feature::GuardOf(const std::shared_ptr<agents::guard::Desk>& desk) {
  Guard g;
  g.question = [desk](const std::string& id) -> std::optional<base::Json> {
    auto w = desk->Question(id);
    if (!w) return std::nullopt;
    return w->ToJson();
  };
  g.checked = [desk](const std::set<std::string>& ids, base::Time at) {
    desk->Checked(ids, std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
  };
  g.notices = [desk] {
    std::vector<base::Json> out;
    for (const agents::guard::Notice& n : desk->Guarded()) out.push_back(n.ToJson());
    return out;
  };
  g.answer = [desk](const Do& action) {
    Result r;
    r.id = action.id;
    r.op = "guard";
    base::Status answered = desk->Answer(action.id, action.asked, action.decision);
    if (!answered) {
      r.message = answered.error().message();
      // Lets the client tell a question that has moved on from other failures.
      r.moved = answered.error().Is(agents::guard::ErrMovedOn());
    }
    r.ok = static_cast<bool>(answered);
    return r;
  };
  g.stop = [desk](const std::string& id) { return desk->Stop(id); };
  return g;
}

}  // namespace quillmere::agents::sessions

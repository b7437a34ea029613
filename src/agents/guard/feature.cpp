/*
 * Connects the desk's waiting permission questions to linked peers and carries their answers and
 * setting changes back. When the desk changes, the current list goes to each linked peer; a peer's
 * request is either an answer passed to the desk or a guard setting applied to the settings
 * folder. Peers, listeners, settings and the cached guard state are shared under mu_. Calls to the
 * desk, peers and listeners are made with that lock released, working on copies taken under it.
 */
#include "agents/guard/feature.h"

#include <algorithm>

#include "agents/guard/hook.h"
#include "agents/guard/install.h"
#include "core/base/json.h"
#include "core/base/json_members.h"
#include "core/base/log.h"
#include "core/protocol/kinds.h"
#include "host/host.h"

namespace quillmere::agents::guard {
namespace {

using base::Json;

// The session records' writing: no HTML escaping, and every "/" as "\/".
std::string Marshal(const Json& value) {
  std::string s = base::WriteJson(value, base::kJsonPhone);
  std::string out;
  out.reserve(s.size());
  // In JSON text a "/" can stand only inside a string, where "\/" means the same character, so the
  // whole text can be rewritten without parsing: "a/b" becomes "a\/b".
  for (char c : s) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::shared_ptr<Feature> Feature::Attach(host::Host& host, std::shared_ptr<Desk> desk, bool lists) {
  auto feature = std::make_shared<Feature>(desk, lists);
  // The desk's callbacks hold only a weak pointer, so they don't keep the feature alive. Once it
  // is gone, hearable answers false and changed does nothing.
  std::weak_ptr<Feature> weak = feature;
  desk->hearable = [weak] {
    auto f = weak.lock();
    return f && f->Hearable();
  };
  desk->changed = [weak] {
    if (auto f = weak.lock()) f->Changed();
  };
  host.AddFeature(feature);
  return feature;
}

// Tells whether anyone could hear a question: a linked peer when this feature sends lists, or else
// any added listener that says so.
bool Feature::Hearable() const {
  std::vector<std::function<bool()>> listeners;
  {
    std::lock_guard lock(mu_);
    if (lists_ && !peers_.empty()) return true;
    listeners = listeners_;
  }
  // Asked outside the lock: a listener takes its own service's.
  return std::any_of(listeners.begin(), listeners.end(), [](const auto& hears) { return hears(); });
}

void Feature::AddListener(std::function<bool()> hears) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(hears));
}

std::string Feature::List() const {
  Json sessions = Json::array();
  for (const Desk::Waiting& w : desk_->Pending()) {
    Json s = Json::object();
    s["front"] = false;
    s["guard"] = MaskedQuestion(w.wire.ToJson());
    s["id"] = w.session;
    s["since"] = w.wire.since;
    s["state"] = "waiting";
    s["tool"] = w.tool;
    s["toolName"] = ToolName(w.tool);
    s["via"] = "hook";
    s["waitingFor"] = "permission";
    sessions.push_back(std::move(s));
  }
  Json list = Json::object();
  Json guarded = Json::array();
  for (const Notice& n : desk_->Guarded()) guarded.push_back(n.ToJson());
  // "guarded" is left out when there are no notices, while "sessions" is always present, even when
  // empty.
  if (!guarded.empty()) list["guarded"] = std::move(guarded);
  list["sessions"] = std::move(sessions);
  list["v"] = 1;
  return Marshal(list);
}

void Feature::Changed() {
  std::set<std::shared_ptr<host::Peer>> peers;
  {
    std::lock_guard lock(mu_);
    peers = peers_;
  }
  // The list is built once for all peers, and only when someone will get it. It is sent even with
  // no sessions left, which is how peers learn that the last question is gone.
  if (peers.empty() || !lists_) return;
  const std::string payload = List();
  for (const auto& peer : peers) (void)peer->Send(protocol::kAgentSessions, payload);
}

void Feature::Linked(const std::shared_ptr<host::Peer>& peer) {
  {
    std::lock_guard lock(mu_);
    // The peer is added before the list is read, so a change in between reaches it through
    // Changed; it may get the list twice but doesn't miss one.
    peers_.insert(peer);
  }
  if (lists_ && !desk_->Pending().empty()) (void)peer->Send(protocol::kAgentSessions, List());
}

void Feature::Unlinked(const std::shared_ptr<host::Peer>& peer) {
  std::lock_guard lock(mu_);
  peers_.erase(peer);
}

// False means the message was not taken: another kind, unreadable JSON or an unknown op. A refused
// answer still returns true, because the result message carries the failure.
bool Feature::Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind != protocol::kAgentRequest) return false;
  auto request = base::ParseJson(base::AsText(payload));
  if (!request || !request->is_object()) return false;
  auto text = [&](const char* key) { return base::MemberText(*request, key); };
  if (text("op") == "guardSet") return GuardSet(peer, payload);
  if (text("op") != "guard") return false;
  Json result = Json::object();
  result["id"] = text("id");
  base::Status answered = desk_->Answer(text("id"), text("asked"), text("decision"));
  if (!answered) {
    result["message"] = answered.error().message();
    // "moved" sets apart an answer to a question that has moved on from other failures.
    if (answered.error().Is(ErrMovedOn())) result["moved"] = true;
  }
  result["ok"] = static_cast<bool>(answered);
  result["op"] = "guard";
  (void)peer->Send(protocol::kAgentResult, Marshal(result));
  return true;
}

void Feature::Configure(Settings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
  // The cached state belongs to the old settings, so the next State call must read again.
  state_.reset();
}

base::Json Feature::State(bool force) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // A state read at 10.0 s is reused at 11.9 s and read afresh at 12.0 s; force skips the cache.
  // The lock is held during the read, so callers arriving together share one result.
  if (!force && state_ && now - state_at_ < std::chrono::seconds(2)) return *state_;
  state_ = GuardState(agents::guard::Settings::Load(settings_.dir), settings_.places, settings_.program);
  state_at_ = now;
  return *state_;
}

void Feature::Repair() {
  Settings s;
  {
    std::lock_guard lock(mu_);
    s = settings_;
  }
  if (s.dir.empty() || s.program.empty() || !agents::guard::Settings::Load(s.dir).on) return;
  for (const HookedAgent& agent : HookedAgents()) {
    auto line = Command(s.program, agent.id, nullptr);
    // Only a hook whose status is "repair" is touched; agents with any other status are left as
    // they are.
    if (!line || Status(s.places, std::string(agent.id), *line) != "repair") continue;
    auto repaired = agents::guard::Repair(s.places, std::string(agent.id), *line);
    if (!repaired) {
      // There are three outcomes: an error is logged, true means the hook was rewritten and is
      // logged, and false passes silently.
      base::Logf("guard: %s's hook runs another program and can't be put right: %v", agent.name, repaired.error());
    } else if (*repaired) {
      base::Logf("guard: %s's hook runs this program again", agent.name);
    }
  }
}

bool Feature::GuardSet(const std::shared_ptr<host::Peer>& peer, std::span<const uint8_t> payload) {
  const auto change = agents::guard::GuardSet::Parse(base::AsText(payload));
  if (!change) return false;
  // Copied in its own scope because State, called further down, takes mu_ itself.
  Settings s;
  {
    std::lock_guard lock(mu_);
    s = settings_;
  }
  Json result = Json::object();
  result["id"] = "";
  std::string message;
  bool ok = false;
  if (s.dir.empty()) {
    message = "This computer doesn't ask before risky steps.";
  } else if (s.looks_only && s.looks_only(*peer) && !change->OnlyBackground()) {
    // A peer that looks_only picks out may still make a change that OnlyBackground accepts;
    // anything else is refused with this message.
    message = "Change it from the phone's Settings.";
  } else {
    // now_ms, when set, replaces the system clock; both count milliseconds.
    const int64_t now = s.now_ms ? s.now_ms()
                                 : std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
    const Applied applied =
        ApplyGuard(s.dir, s.places, s.program, [this](const std::string& key) { return desk_->Project(key); }, *change, now);
    ok = static_cast<bool>(applied.status);
    if (!ok) message = applied.status.error().message();
    // Tested apart from ok, so a change reported along with an error still refreshes the state.
    // The forced read comes before s.changed, so a callback that asks for the state gets the new
    // one.
    if (applied.changed) {
      State(/*force=*/true);
      if (s.changed) s.changed();
    }
  }
  if (!message.empty()) result["message"] = message;
  result["ok"] = ok;
  result["op"] = "guardSet";
  (void)peer->Send(protocol::kAgentResult, Marshal(result));
  return true;
}

}  // namespace quillmere::agents::guard

// The guard's pending questions inside the session list, the phone's answers
// to them, and stopping a session (its questions denied, then its stop key).

#include "agents/guard/desk.h"
#include "agents/sessions/service.h"
#include "core/base/log.h"

namespace quillmere::agents::sessions {

std::string StopKey(const Tool* tool) {
  static const char* const kEsc[] = {"claude-code", "codex", "gemini", "opencode", "cursor-agent",
                                     "amp",         "copilot", "qwen",  "crush",    "droid"};
  if (tool != nullptr) {
    for (const char* id : kEsc) {
      if (tool->id == id) return "esc";
    }
  }
  return "ctrl-c";
}

void Overlay(std::vector<Session>& list, const Guard& guard, Time now, bool full) {
  if (!guard.question) return;
  std::set<std::string> ids;
  for (Session& s : list) {
    ids.insert(s.ID());
    auto q = guard.question(s.ID());
    if (!q || s.ended != Time{}) continue;
    s.state = "waiting";
    s.waiting_for = "permission";
    s.via = "hook";
    s.recap.reset();  // shown only while done
    if (auto since = q->find("since"); since != q->end() && since->is_number_integer()) {
      s.since = Time(std::chrono::milliseconds(since->get<int64_t>()));
    }
    s.guard = agents::guard::MaskedQuestion(std::move(*q));
  }
  if (full && guard.checked) guard.checked(ids, now);
}

Result GuardDo(const Guard& guard, const Do& action) {
  if (guard.answer) return guard.answer(action);
  Result r;
  r.id = action.id;
  r.op = "guard";
  r.message = "This computer doesn't ask before risky steps.";
  return r;
}

void Service::Stop(const std::function<bool(const std::string&)>& deny, const std::shared_ptr<Client>& client,
                   const std::optional<Session>& session, bool controls, const Do& action) {
  const bool denied = deny && deny(action.id);
  Result r;
  r.id = action.id;
  r.op = action.op;
  if (!session) {
    if (denied) {
      r.ok = true;
      r.how = "guard";
    } else {
      r.message = "That session isn't running any more.";
    }
    client->SendAgentResult(r.Encode());
    return;
  }
  Do stop;
  stop.id = action.id;
  stop.op = "stop";
  stop.key = StopKey(session->found.tool);
  if (actor_) {
    r = actor_->Act(session, controls, stop);
  } else {
    r.message = "This computer doesn't know that.";
  }
  if (!r.ok && denied) {
    r = Result{};
    r.id = action.id;
    r.ok = true;
    r.how = "guard";
  }
  r.op = action.op;
  base::Logf("agent sessions: stop %s: ok %v, %s%s", action.id, r.ok, r.how, r.message);
  client->SendAgentResult(r.Encode());
  if (!r.ok || r.how == "guard") return;
  // Still working by its own reports a while later: Ctrl-C, once, unheard by the phone.
  base::After(service_.strand(), pace_.stop_again, service_.life(),
              [this, id = action.id, controls] { Queue([this, id, controls] { StopAgain(id, controls); }); });
}

void Service::StopAgain(const std::string& id, bool controls) {
  for (const Session& s : list_) {
    if (s.ID() != id) continue;
    if (s.state != "working" || !(s.via == "status" || s.via == "hook") || s.ended != Time{} || !actor_) return;
    service_.Spawn([actor = actor_, s, controls](std::stop_token) {
      Do again;
      again.id = s.ID();
      again.op = "stop";
      again.key = "ctrl-c";
      const Result r = actor->Act(s, controls, again);
      base::Logf("agent sessions: stop %s: still working, Ctrl-C: ok %v %s", again.id, r.ok, r.message);
    });
    return;
  }
}

}  // namespace quillmere::agents::sessions

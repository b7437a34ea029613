/*
 * Reads the session list from JSON and answers what the deck asks about it: which slot a session
 * holds, which session a key shows, what it is called and what its state line says. ParseSessions
 * settles the fields first, so the other functions can count on a nonempty id and one of five
 * states. Slots takes the previous map and returns a new one, which the caller must keep and pass
 * in again for the numbers to stay put. The lookups return pointers into the caller's vector,
 * valid only while it is neither changed nor destroyed.
 */
#include "viewer/deckview/sessions.h"

#include <set>

#include "core/base/format.h"
#include "core/base/json_members.h"
#include "core/base/unicode.h"

namespace quillmere::viewer::deckview {

using base::Json;

namespace {
// A lower number is more urgent; idle and unknown states come last.
int Urgency(const std::string& state) {
  if (state == "waiting") return 0;
  if (state == "error") return 1;
  if (state == "done") return 2;
  if (state == "working") return 3;
  return 4;
}
std::string BaseName(const Session& s) { return s.dir.empty() ? s.tool_name : s.dir; }
bool EndsWith(const std::string& s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }
}  // namespace

// Broken JSON or a top level that is not an object fails the whole list, while an entry without an
// id is merely left out.
base::Result<std::vector<Session>> ParseSessions(std::string_view data) {
  auto j = base::ParseJson(data);
  if (!j) return tl::unexpected(j.error());
  if (!j->is_object()) return base::Fail("a session list is a JSON object");
  std::vector<Session> out;
  for (const Json& e : base::MemberList(*j, "sessions")) {
    Session s;
    s.id = base::MemberText(e, "id");
    if (s.id.empty()) continue;
    s.tool = base::MemberText(e, "tool");
    s.tool_name = base::MemberText(e, "toolName");
    s.dir = base::MemberText(e, "dir");
    s.title = base::MemberText(e, "title");
    s.state = base::MemberText(e, "state");
    s.waiting_for = base::MemberText(e, "waitingFor");
    s.since = base::MemberInt(e, "since");
    s.via = base::MemberText(e, "via");
    s.command = base::MemberText(e, "command");
    auto f = e.find("front");
    // The checks must stay in this order: the value is read only once the member is known to exist
    // and to be a boolean.
    s.front = f != e.end() && f->is_boolean() && f->get<bool>();
    s.answer = base::MemberText(e, "answer");
    s.ended = base::MemberInt(e, "ended");
    static const std::set<std::string> kStates = {"waiting", "working", "done", "idle", "error"};
    // A state not known here counts as idle.
    if (!kStates.contains(s.state)) s.state = "idle";
    if (s.tool_name.empty()) s.tool_name = s.tool;
    out.push_back(std::move(s));
  }
  return out;
}

// Sessions already in the old map claim their numbers first, and newcomers then take the lowest
// free ones. With A=1, B=2, C=3 and a new list of A, C, D, D gets 2. In a single pass a newcomer
// listed early could take a number that a later session still holds.
SlotMap Slots(const SlotMap& old, const std::vector<Session>& sessions) {
  SlotMap next;
  std::set<int64_t> taken;
  for (const Session& s : sessions) {
    if (auto it = old.find(s.id); it != old.end() && !next.contains(s.id)) {
      next[s.id] = it->second;
      taken.insert(it->second);
    }
  }
  for (const Session& s : sessions) {
    if (next.contains(s.id)) continue;
    int64_t n = 1;
    while (taken.contains(n)) ++n;
    next[s.id] = n;
    taken.insert(n);
  }
  return next;
}

const Session* SessionFor(const std::vector<Session>& sessions, const SlotMap& slots, const deckkit::Control& control) {
  // Without a project the slot decides; with one, the slot is ignored and the folder is compared
  // without regard to case.
  if (control.project.empty()) {
    for (const Session& s : sessions) {
      auto it = slots.find(s.id);
      if (it != slots.end() && it->second == control.slot) return &s;
    }
    return nullptr;
  }
  const Session* best = nullptr;
  const std::string want = base::ToLower(control.project);
  for (const Session& s : sessions) {
    if (base::ToLower(s.dir) != want) continue;
    // The strict comparison keeps the first session listed when two are equally urgent.
    if (best == nullptr || Urgency(s.state) < Urgency(best->state)) best = &s;
  }
  return best;
}

std::string ShortTool(const Session& s) {
  if (s.tool == "gemini") return "Gemini";
  if (s.tool == "claude-code") return "Claude";
  std::string name = s.tool_name;
  // " CLI" goes before " Code", so a name ending in " Code CLI" loses both. If nothing is left,
  // the tool id is used.
  if (EndsWith(name, " CLI")) name.resize(name.size() - 4);
  if (EndsWith(name, " Code")) name.resize(name.size() - 5);
  return name.empty() ? s.tool : name;
}

// A name used once stays bare. If it is shared, the tool is added when this is that tool's sole
// session under the name; otherwise sessions are numbered in list order from the second on, as in
// "web", "web 2", "web 3".
std::string SessionName(const std::vector<Session>& sessions, const Session& s) {
  const std::string base = BaseName(s);
  std::vector<const Session*> same;
  for (const Session& o : sessions) {
    if (BaseName(o) == base) same.push_back(&o);
  }
  if (same.size() < 2) return base;
  std::vector<const Session*> tool;
  for (const Session* o : same) {
    if (o->tool == s.tool) tool.push_back(o);
  }
  if (tool.size() == 1) return base + " · " + ShortTool(s);
  for (size_t i = 0; i < tool.size(); ++i) {
    if (tool[i]->id == s.id) return i == 0 ? base : base::Sprintf("%s %d", base, i + 1);
  }
  return base;
}

// Both times are in milliseconds. A state known only through "activity" is worded as a guess when
// working or done.
std::string SessionLine(int64_t now, const Session& s) {
  const bool guessed = s.via == "activity";
  if (s.state == "error") return s.ended != 0 ? "Stopped mid-task" : "Turn failed";
  if (s.state == "waiting") {
    if (s.waiting_for == "question") return "Has a question";
    if (s.waiting_for == "permission") return "Needs permission";
    return "Needs you";
  }
  if (s.state == "working") {
    if (guessed) return "Seems busy";
    return s.command.empty() ? "Working" : "Running " + s.command;
  }
  if (s.state == "done") {
    const std::string base = guessed ? "Seems done" : "Done";
    if (s.since <= 0) return base;
    // Whole minutes, then whole hours, both rounded down: 150 minutes show as 2 h. A since later
    // than now gives no positive count and so the plain text.
    const int64_t minutes = (now - s.since) / 60000;
    if (minutes > 59) return base::Sprintf("%s · %d h", base, minutes / 60);
    if (minutes >= 1) return base::Sprintf("%s · %d min", base, minutes);
    return base;
  }
  return "Idle";
}

// Picks the session with the smallest since, the one waiting longest; on a tie the first listed
// wins.
const Session* NeedingYou(const std::vector<Session>& sessions) {
  const Session* best = nullptr;
  for (const Session& s : sessions) {
    if (s.state == "waiting" && (best == nullptr || s.since < best->since)) best = &s;
  }
  return best;
}

std::string ReplyLine(const std::optional<std::vector<Session>>& sessions) {
  if (!sessions) return "";
  const Session* s = NeedingYou(*sessions);
  return s ? "→ " + SessionName(*sessions, *s) : "None waiting";
}

// Codex is answered with letters and other tools with digits, while "no" is esc for all. Other ops
// give an empty string.
std::string KeyFor(std::string_view tool, std::string_view op) {
  if (op == "no") return "esc";
  if (op == "yes") return tool == "codex" ? "y" : "1";
  if (op == "always") return tool == "codex" ? "a" : "2";
  return "";
}

std::string ReplyName(std::string_view op) {
  if (op == "no") return "No";
  if (op == "yes") return "Yes";
  if (op == "always") return "Always";
  return "Show it";
}

}  // namespace quillmere::viewer::deckview

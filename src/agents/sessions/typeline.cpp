// Typing a line for the continue service, which may act with nobody at the
// computer: it types only into a session whose agent is at the front of its
// terminal and whose tmux pane nobody is reading or using.

#include <charconv>
#include <cmath>
#include <set>
#include <sstream>

#include "agents/sessions/actor.h"
#include "agents/sessions/service.h"
#include "agents/sessions/typeline.h"
#include "core/base/unicode.h"

namespace quillmere::agents::sessions {

namespace {

constexpr std::string_view kEditors[] = {
    "vi",   "vim",    "nvim",  "view", "nano", "pico", "emacs", "emacsclient", "micro", "hx",   "helix", "kak", "joe",
    "mg",   "ne",     "ed",    "less", "more", "most", "man",   "code",        "cursor", "subl", "zed",   "mate",
};

bool Editor(std::string name) {
  name = base::ToLower(name);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  for (auto e : kEditors) {
    if (name == e) return true;
  }
  return false;
}

const char* kGone = "That session isn't running any more.";

}  // namespace

bool InFront(const Table& table, const UsageReader& usage, int pid, double start) {
  if (!usage) return false;
  auto u = usage(pid);
  const Process* p = table.Find(pid);
  if (!u || p == nullptr || std::trunc(u->start) != std::trunc(start)) return false;
  if (p->tty == 0 || !p->InForeground()) return false;
  for (const Process& d : table.Descendants(pid)) {
    if (d.tty == p->tty && Editor(d.name)) return false;
  }
  return true;
}

Typed SessionActor::TypeLine(const std::string& text, const std::function<bool()>& still, const Session& s) {
  if (s.ended != Time{}) return {"", kGone, false};
  if (s.found.background) {
    return {"", "That session runs in the background, with no terminal to bring forward or type into.", false};
  }
  // Like a phone's reply, the line never carries keys nobody would see typed.
  std::vector<Stroke> plan;
  if (std::string line = TypedText(text); !line.empty()) plan.push_back({"", std::move(line)});
  plan.push_back({"enter", ""});
  if (s.found.tmux != 0) {
    if (auto pane = FindPane(s)) {
      auto mode = Tmux(*pane, {"display-message", "-p", "-t", pane->id, "#{pane_in_mode}"});
      if (mode && base::TrimSpace(*mode) == "1") {
        return {"", "Its tmux pane is in copy mode (someone is reading it), so nothing was typed.", true};
      }
    }
    if (!still()) return {"", "It changed just before, so nothing was typed.", false};
    Result r;
    SendPlan(s, plan, r);
    return {"tmux", r.message, false};
  }
  if (s.answer == "switch") {
    Result r;
    SendByWindow(s, plan, r, still);
    return {r.how, r.message, false};
  }
  return {"", "Quillmere can't be sure the key would reach that session: bring it to the front first.", false};
}

std::optional<std::vector<std::string>> SessionActor::PaneText(const Session& s) {
  auto pane = FindPane(s);
  if (!pane) return std::nullopt;
  auto text = Tmux(*pane, {"capture-pane", "-e", "-p", "-t", pane->id});
  if (!text) return std::nullopt;
  std::string_view t = *text;
  while (t.ends_with('\n')) t.remove_suffix(1);
  std::vector<std::string> lines;
  for (size_t at = 0;;) {
    const size_t nl = t.find('\n', at);
    lines.emplace_back(t.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return lines;
}

std::pair<bool, bool> SessionActor::PaneInUse(Duration within, Time now, const Session& s) {
  auto pane = FindPane(s);
  if (!pane) return {false, false};
  auto name = Tmux(*pane, {"display-message", "-p", "-t", pane->id, "#{session_name}"});
  if (!name) return {false, false};
  auto listed =
      Tmux(*pane, {"list-clients", "-t", "=" + std::string(base::TrimSpace(*name)), "-F", "#{client_activity}"});
  if (!listed) return {false, false};
  const double at = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double span = std::chrono::duration<double>(within).count();
  std::istringstream fields(*listed);
  for (std::string f; fields >> f;) {
    double seen = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), seen);
    if (ec != std::errc() || p != f.data() + f.size()) continue;
    if (at - seen < span) return {true, true};
  }
  return {false, true};
}

void Service::CheckNow(std::function<void(SessionsNow)> fn) {
  Queue([this, fn = std::move(fn)] {
    using namespace std::chrono_literals;
    SessionsNow n;
    if (scanning_) {
      Check(true);
      n.list = list_;
    } else {
      // A one-off scan that leaves no tracking behind for the scans phones see.
      std::vector<Window> windows;
      if (windows_) {
        if (auto listed = windows_()) windows = std::move(*listed);
      }
      auto table = tables_->Recent(1500ms);
      n.list = engine_->Scan(*table, std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()), windows);
      engine_->Forget();
    }
    auto list = std::make_shared<const std::vector<Session>>(n.list);
    auto find = [list](const std::string& id) -> std::optional<Session> {
      for (const Session& s : *list) {
        if (s.ID() == id) return s;
      }
      return std::nullopt;
    };
    n.type_line = [find, actor = actor_, tables = tables_, usage = engine_->usage](
                      const std::string& id, const std::string& text, const std::function<bool()>& still) -> Typed {
      auto s = find(id);
      if (!s || !actor) return {"", kGone, false};
      const int pid = static_cast<int>(s->found.pid);
      const double start = s->found.start;
      return actor->TypeLine(text, [=] { return InFront(*tables->Recent(0ms), usage, pid, start) && still(); }, *s);
    };
    n.prompt = [find, actor = actor_](const std::string& id) -> std::optional<std::vector<std::string>> {
      auto s = find(id);
      if (!s || s->found.tmux == 0 || !actor) return std::nullopt;
      return actor->PaneText(*s);
    };
    n.in_use = [find, actor = actor_](const std::string& id) -> std::pair<bool, bool> {
      auto s = find(id);
      if (!s || s->found.tmux == 0 || !actor) return {false, false};
      return actor->PaneInUse(5s, std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()), *s);
    };
    fn(std::move(n));
  });
}

}  // namespace quillmere::agents::sessions

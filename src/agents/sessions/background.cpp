// What the engine shows beyond the tracker: Claude Code sessions with no
// terminal (found only by their status files), the targets the transcript
// watcher follows, each tracked session's record, and the one-session recheck.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "agents/sessions/engine.h"
#include "agents/sessions/session_window.h"
#include "core/base/path_text.h"
#include "features/apps/apps.h"

namespace quillmere::agents::sessions {

namespace fs = std::filesystem;

namespace {

// Counts the agent's own pid too, which leaves room for seven descendants.
constexpr size_t kCodexPids = 8;

// Gives the pid in a name such as "41.json", or 0 for a name that is no pid: "x60.json" and
// "0.json" both give 0. Nine digits at most keep std::stoi within an int.
int StatusPid(const std::string& name) {
  if (!name.ends_with(".json")) return 0;
  const std::string digits = name.substr(0, name.size() - 5);
  if (digits.empty() || digits.size() > 9) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  return std::stoi(digits);
}

// Rounds to the nearest millisecond, since a fraction such as 1700000123.45 has no exact double
// and truncating could lose one: it gives 1700000123450.
Time StartTime(double start) {
  return Time(std::chrono::milliseconds(std::llround(start * 1000)));
}

}  // namespace

// Collects candidate pids from the status file names, then keeps those that still run and whose
// status names a mode other than interactive. A folder that can't be opened gives an empty list.
std::vector<Found> Engine::BackgroundSessions(const std::vector<Found>& found, const UsageReader& read) {
  std::vector<Found> out;
  std::error_code ec;
  fs::directory_iterator it(reports.claude_sessions, ec);
  if (ec) return out;
  std::vector<int> pids;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const int pid = StatusPid(base::PathText(it->path().filename()));
    if (pid < 1) continue;
    // Already found through its terminal; adding it again would list the process twice.
    if (std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.pid == pid; })) continue;
    pids.push_back(pid);
  }
  // Directory order is unspecified, so sorting keeps the result the same from scan to scan.
  std::sort(pids.begin(), pids.end());
  for (int pid : pids) {
    if (finder.mine && !finder.mine(pid)) continue;
    auto u = read(pid);
    // A status file can outlive its process; without a reading there is no session.
    if (!u) continue;
    Found f;
    f.pid = pid;
    f.start = u->start;
    f.cpu = u->ticks;
    f.tool = ClaudeCode;
    f.background = true;
    auto [status, hook] = reports.Sources(f);
    // Sessions in a terminal are found through the process table instead.
    if (!status || status->mode.empty() || status->mode == "interactive") continue;
    f.dir = status->folder;
    // The folder in the status file wins; the process's own is asked for only when that is empty.
    if (f.dir.empty() && finder.probe.directory) f.dir = finder.probe.directory(pid);
    out.push_back(std::move(f));
  }
  return out;
}

// The session id comes from the status file first and from the hook only if that gave none. The
// transcript path comes from the hook alone.
agents::activity::Target Engine::TargetOf(const std::string& id, const Track& t) {
  agents::activity::Target target;
  target.id = id;
  target.tool = t.found.tool ? t.found.tool->id : std::string();
  target.started = StartTime(t.found.start);
  target.dir = t.found.dir;
  if (t.status) {
    target.cwd = t.status->folder;
    target.session_id = t.status->session_id;
  }
  if (t.hook) {
    if (target.session_id.empty()) target.session_id = t.hook->session_id;
    target.transcript = t.hook->transcript;
  }
  target.ended = t.ended != Time{};
  return target;
}

std::vector<agents::activity::Target> Engine::Targets(const Table& table) const {
  std::vector<agents::activity::Target> out;
  for (const auto& [id, t] : tracks_) {
    if (!t.found.distro.empty()) continue;
    agents::activity::Target target = TargetOf(id, t);
    if (t.found.tool == Codex) {
      const int pid = static_cast<int>(t.found.pid);
      target.pids.push_back(pid);
      for (const Process& d : table.Descendants(pid)) {
        // Checked before each push, so the list stops at 8 pids including the agent's own, however
        // many children it has.
        if (target.pids.size() >= kCodexPids) break;
        target.pids.push_back(d.pid);
      }
    }
    out.push_back(std::move(target));
  }
  // The id breaks ties between equal start times, so the order is fully determined.
  std::sort(out.begin(), out.end(), [](const agents::activity::Target& a, const agents::activity::Target& b) {
    return a.started != b.started ? a.started < b.started : a.id < b.id;
  });
  return out;
}

Session Engine::SessionOf(const std::string& id, const Track& t, Time now) {
  Session s;
  s.found = t.found;
  s.state = t.tracker->state;
  s.waiting_for = t.tracker->waiting_for;
  s.since = t.tracker->since;
  s.via = t.tracker->via;
  s.command = t.tracker->command;
  s.front = t.front;
  s.app = t.app;
  s.answer = t.answer;
  s.ended = t.ended;
  s.alert = t.alert;
  if (s.state == "done") s.recap = t.recap;
  // Transcript detail is read only while someone watches, and not for sessions with a distro;
  // Recheck and Targets apply the same distro rule.
  if (watching_ && activity && t.found.distro.empty()) {
    s.detail = activity->DetailOf(id, s.state == "working", s.state == "waiting", t.ended != Time{}, now);
  }
  // The first title that isn't empty wins: the tracker's, the tab's, then the transcript's. The
  // folder check comes last, so "api" in /w/api ends as no title and no other is tried.
  s.title = t.tracker->title;
  if (s.title.empty()) s.title = t.tab_title;
  if (s.title.empty() && s.detail) s.title = s.detail->title;
  // A title that only repeats the folder's name says nothing.
  if (!t.found.dir.empty() && s.title == LastElement(t.found.dir)) s.title.clear();
  return s;
}

// Refreshes one session between scans. An unknown id gives nothing; an ended session keeps its
// last state and is only rebuilt.
std::optional<Session> Engine::Recheck(const std::string& id, Time now) {
  auto it = tracks_.find(id);
  if (it == tracks_.end()) return std::nullopt;
  Track& t = it->second;
  if (t.ended == Time{}) {
    auto [status, hook] = reports.Sources(t.found);
    t.status = status;
    t.hook = hook;
    // Starts from a copy of the stored observation, so what the last scan saw still counts. Only
    // the time and the report are new, and scan = false tells the tracker that this was no scan.
    Observation obs = t.obs;
    obs.now = now;
    obs.scan = false;
    obs.report = Newest(status, hook);
    t.tracker->Update(obs);
  }
  // Must run before SessionOf, which reads the detail that this brings up to date.
  if (watching_ && activity && t.found.distro.empty()) activity->Recheck(TargetOf(id, t), now);
  return SessionOf(id, t, now);
}

// Without an activity source watching stays off whatever is asked. Turning it off also drops
// background sessions at once, so the next list no longer shows them.
void Engine::Watch(bool on) {
  on = on && activity != nullptr;
  if (on == watching_) return;
  watching_ = on;
  if (on) return;
  if (!loop_) activity->Forget();
  std::erase_if(tracks_, [](const auto& kv) { return kv.second.found.background; });
}

// Compares the start time as well, because the system can give a finished process's pid to a new
// one.
bool Engine::StillRuns(const Found& f) const {
  auto u = usage ? usage(static_cast<int>(f.pid)) : std::nullopt;
  return u && u->start == f.start;
}

void Engine::OwnTitlesOf(std::vector<Found>& found) {
  std::vector<std::string> ids;
  ids.reserve(found.size());
  for (Found& f : found) {
    f.own_titles = own_.Of(reports.claude_sessions, reports.hooks, activity.get(), f);
    ids.push_back(f.ID());
  }
  // Runs after the loop because it needs the titles of all sessions together.
  found = WithoutShared(found);
  own_.Keep(ids);
}

// Reads the tab's title and mark for a session from its terminal app's windows. Does nothing when
// the app has no windows or isn't a terminal.
void Engine::WindowsOf(Track& t, const Found& f, const std::vector<const Window*>& app_windows, const Table& table,
                       Observation& obs, std::map<int, std::vector<Tab>>& tabs) {
  if (app_windows.empty()) return;
  const Window& first = *app_windows.front();
  const Process* app = table.Find(f.app_pid);
  if (!apps::IsTerminal(first.app_id, first.app_name, app ? app->name : std::string())) return;
  // Sessions under the same app share one reading of its tabs, kept by app pid in the caller's
  // map.
  auto cached = tabs.find(f.app_pid);
  if (cached == tabs.end()) {
    cached = tabs.emplace(f.app_pid, Detector(finder.probe).Tabs(f.app_pid, true, table).second).first;
  }
  std::vector<Window> windows;
  windows.reserve(app_windows.size());
  for (const Window* w : app_windows) windows.push_back(*w);
  const TabTitle title = TitleOf(cached->second, windows, f);
  obs.mark = title.mark;
  // Only a title with a mark may replace the stored tab title, and an empty steady title leaves
  // the earlier one in place.
  if (title.mark != 0) {
    if (std::string steady = SteadyTabTitle(title.title, f); !steady.empty()) t.tab_title = std::move(steady);
  }
  // "switch" is offered only if a window can be told to be this session's; otherwise the answer is
  // left as it was.
  if (WindowOf(windows, f)) t.answer = "switch";
}

}  // namespace quillmere::agents::sessions

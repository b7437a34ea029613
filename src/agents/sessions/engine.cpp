/*
 * Turns a process table and a window list into a sorted list of agent sessions. Scan collects
 * sessions from processes, background and WSL, hands one observation per session to its Tracker
 * and ages out tracks that were not found again; Refresh only re-reads the reports between scans.
 * Both finish in List, which also advances the turn bookkeeping of the tracks, so asking for a
 * list changes state. Tracks are kept by session id, CPU marks by pid, and nothing here locks, so
 * calls must not overlap.
 */
#include <algorithm>
#include <ctime>

#include "agents/sessions/engine.h"

#include "agents/activity/watcher.h"
#include "agents/sessions/internal/usage.h"
#include "agents/sessions/recap.h"
#include "core/base/clock.h"
#include "core/base/format.h"
#include "core/base/home.h"
#include "core/base/path_text.h"
#include "core/proc/proc.h"
#include "platform/windows/wsl/wsl.h"

namespace quillmere::agents::sessions {

using namespace std::chrono_literals;

Engine::Engine(std::string root, const std::filesystem::path& home_folder, const std::filesystem::path& hooks)
    : home(base::PathText(home_folder)), reports(home_folder, hooks), root_(std::move(root)) {
  const Clock clock = ReadClock(root_);
  hz = clock.hz;
  // The reader holds copies of the root and the clock; setting hz later changes Percent but not
  // this reader.
  usage = [r = root_, clock](int pid) { return ReadUsage(r, pid, clock.boot, clock.hz); };
  finder.probe = ProcProbe(root_);
  if (root_ == kSystemRoot) {
    finder.mine = [](int pid) { return proc::SameUser(pid); };
  } else {
    finder.mine = [r = root_](int pid) { return OwnerOf(r, pid) == CurrentUid(); };
  }
  only_in = base::EnvText("QUILLMERE_AGENT_DIRS");
  if (root_ == kSystemRoot) wsl = WslSource(wsl::Running);
  activity = std::make_unique<agents::activity::Watcher>(base::PathText(ClaudeDir(home_folder)),
                                                        base::PathText(CodexDir(home_folder)), agents::activity::ProcOpenFiles(root_));
}

Engine::~Engine() = default;

void Engine::SetExtras(bool loop, bool long_turns, bool recaps) {
  // The watcher serves both phones and loop alerts, so its memory is dropped only when loop alerts
  // go off and no phone is watching. The test needs the old loop_ and so comes before the
  // assignment.
  if (loop_ && !loop && !watching_ && activity) activity->Forget();
  loop_ = loop;
  long_ = long_turns;
  recaps_ = recaps;
}

int Engine::FrontPid(const Window* focused, const Table& table) const {
  if (focused == nullptr) return 0;
  const Front front = FrontOfWindow(apps::Window{.id = focused->id, .pid = focused->pid, .app = focused->app_id,
                                                   .app_name = focused->app_name, .title = focused->title});
  const auto tab = Detector(finder.probe).Look(front, table, std::chrono::steady_clock::now()).Agent(focused->title, home);
  return tab ? tab->pid : 0;
}

// CPU use since the pid's previous mark, in percent of one core: 50 more ticks at hz 100 over 2 s
// is 0.5 s / 2 s = 25. The mark is replaced before the checks, so a first sight, a reused pid
// (another start) or a counter that went back gives 0 now and a fresh base for the next call. A
// second call with the same time also gives 0.
double Engine::Percent(int pid, uint64_t ticks, Time now, double start) {
  auto it = cpu_.find(pid);
  std::optional<CpuMark> prev;
  if (it != cpu_.end()) prev = it->second;
  cpu_[pid] = CpuMark{start, ticks, now};
  if (!prev || prev->start != start || ticks < prev->ticks || hz <= 0) return 0;
  const double seconds = std::chrono::duration<double>(now - prev->at).count();
  if (seconds <= 0) return 0;
  return static_cast<double>(ticks - prev->ticks) / hz / seconds * 100;
}

std::vector<Session> Engine::Scan(const Table& table, Time now, const std::vector<Window>& windows) {
  std::unordered_map<int, Usage> readings;
  // Remembers each successful reading for this scan, so every step sees the same numbers for a
  // pid. The keys also decide at the end which CPU marks survive. A failed reading isn't kept and
  // is tried again.
  UsageReader scan_usage = [&](int pid) -> std::optional<Usage> {
    if (auto it = readings.find(pid); it != readings.end()) return it->second;
    auto u = usage(pid);
    if (u) readings[pid] = *u;
    return u;
  };
  std::set<int> has_window;
  std::map<int, std::vector<const Window*>> by_pid;
  const Window* focused = nullptr;
  for (const Window& w : windows) {
    if (w.focused) focused = &w;
    if (w.pid <= 0) continue;
    has_window.insert(w.pid);
    by_pid[w.pid].push_back(&w);
  }
  std::vector<Found> found = finder.Sessions(table, has_window, scan_usage);
  if (watching_) {
    std::vector<Found> background = BackgroundSessions(found, scan_usage);
    found.insert(found.end(), background.begin(), background.end());
  }
  if (wsl) {
    for (const Distro& d : wsl(table, now)) {
      // The size is taken before the insertion, so the first name gets 1 and the next new one 2; a
      // known name keeps its number.
      const int number = distros_.try_emplace(d.name, static_cast<int>(distros_.size()) + 1).first->second;
      std::vector<Found> inside = WSLSessions(d.name, d.root, d.home, number, hz);
      found.insert(found.end(), std::make_move_iterator(inside.begin()), std::make_move_iterator(inside.end()));
    }
  }
  if (!only_in.empty()) {
    std::erase_if(found, [&](const Found& f) { return !f.dir.starts_with(only_in); });
  }
  const int front_pid = FrontPid(focused, table);
  OwnTitlesOf(found);
  std::map<int, std::vector<Tab>> tabs;
  std::set<std::string> seen;
  for (const Found& f : found) {
    const std::string id = f.ID();
    seen.insert(id);
    Track& t = tracks_[id];
    if (!t.tracker) t.tracker = std::make_unique<Tracker>(now);
    // Found again after it was marked ended (a missed scan): it runs again.
    t.ended = Time{};
    t.found = f;
    Observation obs;
    obs.now = now;
    obs.scan = true;
    obs.last_input = f.last_input;
    obs.cpu = Percent(static_cast<int>(f.pid), f.cpu, now, f.start);
    Commands c = CommandsOf(static_cast<int>(f.pid), table, scan_usage);
    for (int pid : c.pids) {
      if (auto u = scan_usage(pid)) obs.command_cpu += Percent(pid, u->ticks, now, u->start);
    }
    if (c.newest > 0) {
      // Both times are cut to whole milliseconds before subtracting, and a start that seems to lie
      // ahead of now counts as age 0.
      const auto started = Time(std::chrono::milliseconds(static_cast<int64_t>(c.newest * 1000)));
      obs.command_age = std::max(Duration(0), std::chrono::duration_cast<Duration>(
                                                  std::chrono::floor<std::chrono::milliseconds>(now) - started));
      obs.command = c.command;
    }
    t.app.reset();
    t.answer.clear();
    if (auto w = by_pid.find(f.app_pid); w != by_pid.end() && !w->second.empty()) {
      t.app = App{w->second.front()->app_name, w->second.front()->app_id};
      WindowsOf(t, f, w->second, table, obs, tabs);
    }
    // Set after the window step, so a tmux session answers directly whatever that step left here.
    if (f.tmux != 0) t.answer = "direct";
    t.front = f.pid == front_pid;
    auto [status, hook] = reports.Sources(f);
    t.status = status;
    t.hook = hook;
    obs.report = Newest(status, hook);
    t.tracker->Update(obs);
    // Refresh starts from this copy, with the CPU and window evidence of the last scan.
    t.obs = obs;
  }
  // Ages the tracks this scan didn't find. When the tracker agrees that the session ended, the
  // track stays listed as ended for 10 minutes; when it doesn't, the track is erased at once. The
  // background check must come first, or a process that still runs could be shown as ended.
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    Track& t = it->second;
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    if (t.found.background && t.ended == Time{} && StillRuns(t.found)) {
      // A background session that left the list while its process runs is simply forgotten.
      it = tracks_.erase(it);
    } else if (t.ended == Time{} && t.tracker->Ended(now)) {
      t.ended = now;
      t.front = false;
      t.answer.clear();
      ++it;
    } else if (t.ended == Time{} || now - t.ended >= 10min) {
      it = tracks_.erase(it);
    } else {
      ++it;
    }
  }
  // A pid not read in this scan loses its mark, which keeps dead processes from piling up.
  std::erase_if(cpu_, [&](const auto& kv) { return !readings.contains(kv.first); });
  reports.Prune([&](int pid) { return table.Find(pid) != nullptr; }, now);
  if (activity && (watching_ || loop_)) activity->Check(Targets(table), now);
  return List(now);
}

std::vector<Session> Engine::Refresh(Time now) {
  for (auto& [id, t] : tracks_) {
    if (t.ended != Time{}) continue;
    Observation obs = t.obs;
    obs.now = now;
    obs.scan = false;
    obs.report = reports.For(t.found);
    t.tracker->Update(obs);
  }
  return List(now);
}

// The distribution numbers and the recorded turn lengths are kept.
void Engine::Forget() {
  tracks_.clear();
  cpu_.clear();
  finder.Forget();
  reports.Forget();
  own_.Forget();
  Watch(false);
}

// Follows one track's turns by comparing its state with the one at the last call. From idle to
// working starts a turn, working to waiting continues it, and waiting to done ends it: the recap
// is made, the length is stored and the start cleared. The recap must come before that clearing,
// and prev is updated only after both comparisons.
void Engine::Turn(Track& t, Time now) {
  auto busy = [](const State& s) { return s == "working" || s == "waiting"; };
  const State& state = t.tracker->state;
  if (busy(state) && !busy(t.prev)) {
    const Time since = t.tracker->since;
    // An unset or future start becomes now, so a turn's length can't begin negative.
    t.turn_start = since == Time{} || since > now ? now : since;
    t.recap.reset();
  } else if (state == "done" && busy(t.prev) && t.turn_start != Time{} && (watching_ || recaps_) && activity) {
    // The turn's recap, read now from the agent's own log; the turn ended
    // when the session became done.
    agents::activity::Target target = TargetOf(t.found.ID(), t);
    target.pids = {static_cast<int>(t.found.pid)};
    auto recap = RecapOf(*activity, git, t.found, target, t.tracker->since);
    t.recap = recap ? std::optional<base::Json>(recap->ToJson()) : std::nullopt;
  }
  if (!busy(state) && busy(t.prev) && t.turn_start != Time{}) {
    // Created at first need, so turns_file can still be set after construction.
    if (!turns_) turns_ = std::make_unique<Turns>(turns_file);
    if (t.found.tool) turns_->Add(t.found.tool->id, t.found.dir, now - t.turn_start);
    t.turn_start = Time{};
  }
  t.prev = state;
  t.alert.reset();
  if (busy(state) && t.ended == Time{} && long_ && t.turn_start != Time{}) {
    if (!turns_) turns_ = std::make_unique<Turns>(turns_file);
    t.alert = LongAlert(*turns_, t.found, t.turn_start, now);
  }
}

std::vector<Session> Engine::List(Time now) {
  std::vector<Session> out;
  out.reserve(tracks_.size());
  for (auto& [id, t] : tracks_) {
    // Must run before SessionOf, since it settles the track's recap and alert.
    Turn(t, now);
    out.push_back(SessionOf(id, t, now));
  }
  std::sort(out.begin(), out.end(), [](const Session& a, const Session& b) {
    return a.found.start != b.found.start ? a.found.start < b.found.start : a.found.pid < b.found.pid;
  });
  return out;
}

namespace {
std::string HourMinSec(Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  const std::tm tm = base::LocalTime(secs);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}
}  // namespace

// with_folder governs the title as well as the folder, so a line without it carries neither. An
// unknown tool or folder shows as "?".
std::string Describe(bool with_folder, const Session& s) {
  std::string where;
  if (!s.found.distro.empty()) {
    where = "WSL " + s.found.distro;
  } else if (s.found.background) {
    where = "in the background";
  } else {
    where = TTYName(s.found.tty);
  }
  if (with_folder) {
    const std::string folder = s.Folder();
    where += ", " + (folder.empty() || folder == "." ? std::string("?") : folder);
  }
  std::string out = s.ID() + " " + (s.found.tool ? s.found.tool->name : std::string("?")) + " (" + where + ") " + s.state;
  if (!s.waiting_for.empty()) out += " for " + s.waiting_for;
  if (!s.command.empty()) out += " running " + s.command;
  out += " by " + s.via + " since " + HourMinSec(s.since);
  if (with_folder && !s.title.empty()) out += ", " + base::JsonString(s.title);
  out += s.app ? ", in " + s.app->name : std::string(", in no window");
  if (s.front) out += ", in front";
  if (!s.answer.empty()) out += ", answers " + s.answer;
  if (s.ended != Time{}) out += ", ended " + HourMinSec(s.ended);
  return out;
}

}  // namespace quillmere::agents::sessions

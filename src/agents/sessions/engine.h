#pragma once
// Finding the agent sessions in the process table, reading what the agents
// say about themselves (status and hook files), and the engine that folds a
// scan's evidence into one tracker per session.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "agents/activity/watcher.h"
#include "agents/process.h"
#include "agents/sessions/own_titles.h"
#include "agents/sessions/session.h"
#include "agents/tabs.h"
#include "agents/sessions/turns.h"
#include "agents/sessions/wsl_sessions.h"

namespace quillmere::agents::sessions {

struct Clock {
  double boot = 0;  // Unix seconds; 0 when start times are absolute
  double hz = 0;    // clock ticks per second
};

struct Usage {
  uint64_t ticks = 0;
  double start = 0;
};
using UsageReader = std::function<std::optional<Usage>(int pid)>;

Clock ReadClock(std::string_view root);
std::optional<Usage> ReadUsage(std::string_view root, int pid, double boot, double hz);
std::optional<Usage> ParseUsage(std::string_view stat, double boot, double hz);
// The numeric owner of a process of a proc folder; -1 when unknown.
int OwnerOf(std::string_view root, int pid);
// The user this program runs as, as OwnerOf gives a process's (-1 on Windows, where processes have no uid).
int CurrentUid();

// What an agent is running now: the shells below it and everything below them.
struct Commands {
  std::vector<int> pids;
  std::string command;
  double newest = 0;
};
Commands CommandsOf(int pid, const Table& table, const UsageReader& usage);

class Finder {
 public:
  Probe probe;
  std::function<bool(int pid)> mine;  // absent: every process counts

  std::vector<Found> Sessions(const Table& table, const std::set<int>& has_window, const UsageReader& usage);
  void Forget() { known_.clear(); }

 private:
  const Tool* ToolOf(const Process& p);
  std::pair<int, int> AppOf(const Process& p, const Table& table, const std::set<int>& has_window) const;
  int ClientApp(const std::string& kind, const Table& table, const std::set<int>& has_window) const;
  int ConsoleApp(const Process& p, const Table& table, const std::set<int>& has_window) const;

  struct Known {
    std::string name;
    const Tool* tool = nullptr;
  };
  std::unordered_map<int, Known> known_;
};

// The agents' folders for the home: their variable's folder when set, else the usual one in the home.
std::filesystem::path ClaudeDir(const std::filesystem::path& home);
std::filesystem::path CodexDir(const std::filesystem::path& home);

std::optional<Report> ParseStatus(std::string_view bytes, Time file_time, double start);
std::optional<Report> ParseHook(std::string_view bytes, Time file_time, double start);
// The newer of two reports; the first on equal times.
std::optional<Report> Newest(const std::optional<Report>& a, const std::optional<Report>& b);

// Strict readers of small JSON objects written by other programs.
std::optional<std::map<std::string, std::string>> StrictObject(std::string_view bytes);
std::optional<std::string> StrictString(const std::map<std::string, std::string>& o, const std::string& key);
std::optional<double> StrictNumber(const std::map<std::string, std::string>& o, const std::string& key);

class Reports {
 public:
  Reports(const std::filesystem::path& home, const std::filesystem::path& hooks);

  std::pair<std::optional<Report>, std::optional<Report>> Sources(const Found& f);
  std::optional<Report> For(const Found& f) {
    auto [s, h] = Sources(f);
    return Newest(s, h);
  }
  void Prune(const std::function<bool(int)>& alive, Time now);
  void Forget() { cache_.clear(); }

  std::filesystem::path claude_sessions;
  std::filesystem::path hooks;

 private:
  using Parser = std::optional<Report> (*)(std::string_view, Time, double);
  std::optional<Report> Read(const std::filesystem::path& path, Parser parser, double start);
  struct Cached {
    Time mtime{};
    int64_t size = 0;
    double start = 0;
    std::optional<Report> report;
  };
  std::map<std::filesystem::path, Cached> cache_;
  Time swept_{};
};

// A desktop window as the engine needs it.
struct Window {
  uint64_t id = 0;
  int pid = 0;
  std::string app_name;
  std::string app_id;
  std::string title;
  bool focused = false;
};

class Engine {
 public:
  Engine(std::string root, const std::filesystem::path& home, const std::filesystem::path& hooks);
  ~Engine();

  std::vector<Session> Scan(const Table& table, Time now, const std::vector<Window>& windows);
  std::vector<Session> Refresh(Time now);
  // The one session re-read now; nothing when it is not tracked.
  std::optional<Session> Recheck(const std::string& id, Time now);
  void Forget();
  // Phones follow the sessions' activity; off forgets what the watcher read.
  void Watch(bool on);
  bool Watching() const { return watching_; }

  std::string home;
  std::string only_in;  // QUILLMERE_AGENT_DIRS
  Finder finder;
  Reports reports;
  UsageReader usage;
  double hz = 0;
  std::filesystem::path turns_file;  // agent-turns.json; empty keeps turn lengths in memory
  // The running WSL distributions; only for the system's own processes.
  std::function<std::vector<Distro>(const Table& table, Time now)> wsl;
  // Loop alerts, long-turn alerts, recaps wanted.
  void SetExtras(bool loop, bool long_turns, bool recaps);
  // Runs git for recaps; absent runs the git program.
  std::function<base::Result<std::string>(const std::string& folder, const std::optional<std::string>& input,
                                          const std::vector<std::string>& args)>
      git;

  // The Claude Code processes with no terminal, found by their status files.
  std::vector<Found> BackgroundSessions(const std::vector<Found>& found, const UsageReader& usage);
  // What the transcript watcher follows: one target per tracked session outside WSL.
  std::vector<agents::activity::Target> Targets(const Table& table) const;
  std::unique_ptr<agents::activity::Watcher> activity;

 private:
  struct Track {
    Found found;
    std::unique_ptr<Tracker> tracker;
    Observation obs;
    std::optional<App> app;
    bool front = false;
    std::string answer;
    Time ended{};
    State prev;
    Time turn_start{};
    std::optional<Alert> alert;
    std::optional<base::Json> recap;
    std::string tab_title;
    std::optional<Report> status, hook;
  };
  std::vector<Session> List(Time now);
  static agents::activity::Target TargetOf(const std::string& id, const Track& t);
  Session SessionOf(const std::string& id, const Track& t, Time now);
  void OwnTitlesOf(std::vector<Found>& found);
  void WindowsOf(Track& t, const Found& f, const std::vector<const Window*>& windows, const Table& table,
                 Observation& obs, std::map<int, std::vector<Tab>>& tabs);
  bool StillRuns(const Found& f) const;
  void Turn(Track& t, Time now);
  double Percent(int pid, uint64_t ticks, Time now, double start);
  // The pid of the agent the focused window shows, 0 for none.
  int FrontPid(const Window* focused, const Table& table) const;

  std::string root_;
  bool loop_ = false, long_ = false, recaps_ = false;
  bool watching_ = false;
  std::unique_ptr<Turns> turns_;
  std::map<std::string, Track> tracks_;
  OwnTitles own_;
  struct CpuMark {
    double start = 0;
    uint64_t ticks = 0;
    Time at{};
  };
  std::unordered_map<int, CpuMark> cpu_;
  // WSL distributions by name, numbered from 1 as first met; never forgotten.
  std::map<std::string, int> distros_;
};

// The one-line text of a session for logs and the diagnostic command.
std::string Describe(bool with_folder, const Session& s);

}  // namespace quillmere::agents::sessions

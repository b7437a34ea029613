#pragma once
// The agent sessions of this computer: one record per agent process that runs
// in a terminal, and the tracker that decides its state from the evidence of
// each scan (status and hook reports, title marks, CPU use and commands).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/activity/watcher.h"
#include "agents/tools.h"
#include "core/base/format.h"
#include "core/base/json.h"

namespace quillmere::agents::sessions {

using base::Duration;
using base::Time;

// States: "working", "waiting", "done", "idle", "error".
using State = std::string;
// Evidence: "status", "hook", "title", "activity".
using Via = std::string;
// What a report states: a state word or "ended".
using Kind = std::string;

// One agent process as the finders return it.
struct Found {
  int64_t pid = 0;
  double start = 0;  // Unix seconds
  uint64_t cpu = 0;  // clock ticks
  const Tool* tool = nullptr;
  uint64_t tty = 0;
  std::string dir;
  Time last_input{};
  int app_pid = 0;
  int tmux = 0;
  std::string distro;
  std::string status;
  bool background = false;
  std::vector<std::string> own_titles;

  std::string ID() const;
};

struct App {
  std::string name;
  std::string bundle_id;
};

// One piece of evidence read from a file; compared by value.
struct Report {
  Kind kind;
  std::string waiting_for;
  Time at{};
  Via via;
  std::string title;
  std::string session_id;
  std::string folder;
  std::string mode;
  std::string transcript;

  bool operator==(const Report&) const = default;
};

struct Observation {
  Time now{};
  bool scan = false;
  std::optional<Report> report;
  int mark = 0;  // 0 no title read, 1 none, 2 working, 3 action required, 4 idle star
  double cpu = 0;
  double command_cpu = 0;
  Duration command_age = Duration(-1);
  std::string command;
  Time last_input{};
};

class Tracker {
 public:
  explicit Tracker(Time now) : since(now) {}

  void Update(const Observation& obs);
  // The process has gone; true when that ends a turn as an error.
  bool Ended(Time now);

  State state = "idle";
  std::string waiting_for;
  Time since{};
  Via via = "activity";
  std::string command;
  std::string title;

 private:
  struct Guess {
    State state;
    std::string why;
    Via via;
  };
  Guess GuessOf(const Observation& obs);
  Guess Activity(const Observation& obs);
  Guess Hook(const Report& report, const Guess& g, bool fresh);
  Guess Map(const Report& report) const;
  void Set(const Guess& g, Time at);
  bool Exact(const Guess& g) const;
  void ResetGuess();

  std::vector<bool> busy_;
  int quiet_ = 0;
  bool guessing_ = false;
  int work_checks_ = 0;
  bool title_marks_ = false;
  std::optional<Report> last_report_;
  Guess last_guess_{"idle", "", "activity"};
};

// A loop or long-turn alert of a session.
struct Alert {
  int64_t count = 0;
  std::string id;
  std::string kind;  // "loop" or "long"
  int64_t minutes = 0;
  int64_t since = 0;
  int64_t usual = 0;
  std::string what;
};

// One session as the engine reports it.
struct Session {
  Found found;
  State state;
  std::string waiting_for;
  Time since{};
  Via via;
  std::string command;
  std::string title;
  bool front = false;
  std::optional<App> app;
  std::string answer;  // "direct", "switch" or ""
  Time ended{};
  std::string stopped;
  std::optional<Alert> alert;
  std::optional<base::Json> guard;  // the pending guard question as phones see it
  std::optional<base::Json> recap;  // the last turn's recap, while the session is done
  std::optional<agents::activity::Detail> detail;  // while phones follow the sessions' activity

  std::string ID() const { return found.ID(); }
  std::string Folder() const;
};

}  // namespace quillmere::agents::sessions

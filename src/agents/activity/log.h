#pragma once
// The activity log of one followed agent session, filled line by line by its
// transcript parser and read by the session detail: running tools, the newest
// actions, changed files, plan, context use, title, time span, last words and
// the test runs of the current turn. Touched only by the watcher's task.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/activity/records.h"

namespace quillmere::agents::activity {

inline constexpr size_t kMaxActions = 20;
inline constexpr size_t kMaxTestCommands = 10;
inline constexpr size_t kFileNameChars = 120;

// A tool started and not finished, with what the session would ask if it waits on it.
struct RunningEntry {
  Action action;
  Ask ask;
};

struct TestRun {
  std::string id;
  std::string what;
  bool done = false;
  bool failed = false;
};

// One running entry that a session may be waiting on; from is the task of the
// helper agent whose log holds it, empty for the session's own log.
struct WaitingUse {
  const RunningEntry* entry = nullptr;
  std::string from;
};

class Log {
 public:
  explicit Log(std::string dir = {}) : dir(std::move(dir)) {}

  std::string dir;  // the session's working folder; file names are shown relative to it
  std::vector<Action> actions;
  std::vector<RunningEntry> running;
  std::vector<std::string> files;
  std::set<std::string> file_set;
  int64_t used = 0;
  int64_t size = 0;
  std::vector<Step> plan;
  std::string title;
  int64_t first = 0;
  int64_t newest = 0;
  std::optional<std::string> ended;
  std::string words;
  std::vector<TestRun> tests;

  // Empties the log but keeps dir, title, the time span, words and tests.
  void Reset();
  void Saw(int64_t time);
  void Add(Action action);
  void Drop(std::string_view id);
  void Start(const std::string& id, std::optional<Ask> ask, Action action);
  void Finish(std::string_view id, bool failed);
  void NoteTest(const Action& action, bool done);
  void Changed(std::string_view path);
  void EndTurn() { running.clear(); }
  void NewTurn() {
    words.clear();
    tests.clear();
  }

  std::vector<WaitingUse> Waiting(const std::string& from) const;
  std::optional<Ask> Asking(const std::vector<WaitingUse>& uses) const;
  const RunningEntry* NewestRunning() const;
  Doing DoingNow() const;
  std::vector<TestResult> Results() const;
};

// The name phones see for a file: relative to dir when under it, else the
// last path component; token-like parts masked; the last 120 characters.
std::string FileName(std::string_view path, std::string_view dir);
std::string LastChars(std::string_view text, size_t n);
// Whether a command summary is a test run.
bool IsTestCommand(std::string_view what);

}  // namespace quillmere::agents::activity

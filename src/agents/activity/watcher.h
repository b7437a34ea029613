#pragma once
// Follows the transcript file of every agent session it is given (a Claude
// Code session's transcript, a Codex session's rollout log), reads what was
// appended within a byte budget, and hands complete lines to the session's
// parser, which fills its activity log. It also keeps each Claude session's
// helper agents, one merged list of the files a session changed, and the git
// branch and worktree of the session's folder. It has no task of its own:
// its owner calls it from one task at a time. File-system failures are
// silent; callers see only what the logs hold.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agents/activity/claude.h"
#include "agents/activity/log.h"
#include "agents/activity/records.h"
#include "agents/activity/tail.h"
#include "core/base/format.h"
#include "core/base/json.h"

namespace quillmere::agents::activity {

inline constexpr int64_t kCheckBudget = 16 << 20;
inline constexpr int64_t kRecheckBudget = 4 << 20;
inline constexpr size_t kMaxHelpers = 50;
inline constexpr size_t kRecapChars = 300;

// One session as its owner sees it.
struct Target {
  std::string id;    // the session id
  std::string tool;  // "claude-code" and "codex" have files here
  std::vector<int> pids;  // processes whose open files may show a Codex rollout
  base::Time started{};   // when the session's process started
  std::string dir;        // the process's working folder
  std::string cwd;        // the working folder the agent itself reports
  std::string session_id;  // the agent's own session id
  std::string transcript;  // the transcript path the agent's hook reported
  bool ended = false;
};

struct Cost {
  int sessions = 0;
  int64_t bytes = 0;
  base::Duration took{};
};

struct Place {
  std::string branch;
  std::string worktree;
  bool operator==(const Place&) const = default;
};

struct Counts {
  int done = 0;
  int running = 0;
};

// One helper agent as phones see it.
struct HelperInfo {
  std::optional<Doing> doing;
  std::string id;
  std::string result;
  int64_t since = 0;
  std::string state;  // "working", "stopped" or "done"
  std::string task;
  std::string type;
};
base::Json ToJson(const HelperInfo& h);
base::Json ToJson(const Counts& c);

// What a session's list entry shows, with its page.
struct Detail {
  std::optional<Doing> doing;
  int files = 0;
  std::string branch;
  std::string worktree;
  std::optional<agents::activity::Context> context;
  std::optional<Counts> helpers;
  std::optional<Ask> ask;
  std::string title;
  Page page;
};

struct Turn {
  std::string words;
  std::vector<std::string> files;
  std::vector<TestResult> tests;
  bool ok = false;
};

// One helper agent of a Claude Code session, with its own transcript and log.
class Helper {
 public:
  Helper(std::string id, const std::filesystem::path& dir, const std::string& log_folder);

  // The description file's time, else the first line's.
  int64_t Started() const { return since_ != 0 ? since_ : log_->first; }
  std::string State(base::Time now, bool ended) const;
  HelperInfo Info(base::Time now, bool ended) const;
  const std::string& id() const { return id_; }
  const Log& log() const { return *log_; }
  const std::string& task() const { return task_; }

 private:
  friend class Helpers;
  void ReadMeta(const std::filesystem::path& dir);

  std::string id_;
  Tail tail_;
  std::unique_ptr<Log> log_;
  std::unique_ptr<ClaudeLines> lines_;
  std::string task_;
  std::string kind_;
  int64_t since_ = 0;
  bool meta_ = false;
  base::Time mod_{};
};

// The helper agents of one session, in its "subagents" folder.
class Helpers {
 public:
  // Brings the agents up to date; reads come out of budget. Answers the bytes read.
  int64_t Check(const std::filesystem::path& dir, base::Time started, base::Time now, const std::string& log_folder,
                std::span<char> buf, int64_t& budget);
  // Ordered by start, then id.
  std::vector<const Helper*> OldestFirst() const;
  size_t Read() const { return read_.size(); }
  int Count() const { return count_; }
  void Clear();

 private:
  void List(base::Time started, const std::string& log_folder);

  std::filesystem::path dir_;
  std::filesystem::file_time_type listed_{};
  base::Time at_{};
  bool have_listing_ = false;
  std::vector<std::unique_ptr<Helper>> read_;
  int count_ = 0;
};

class Watcher {
 public:
  using OpenFiles = std::function<std::vector<std::string>(int pid)>;

  // claude_dir: Claude Code's configuration folder ("" turns its lookups
  // off); codex_dir: Codex's home ("" turns the dated-folder search off).
  Watcher(std::string claude_dir, std::string codex_dir, OpenFiles open_files = nullptr);
  ~Watcher();

  // Follows exactly these sessions, within 16 MiB of reading.
  void Check(const std::vector<Target>& targets, base::Time now);
  // Brings one known session up to date at once, within 4 MiB.
  void Recheck(const Target& target, base::Time now);
  void Forget();
  const Cost& Last() const { return last_; }

  std::string ClaudeTranscript(const Target& target) const;

  // Session detail.
  std::optional<Detail> DetailOf(const std::string& id, bool working, bool waiting, bool ended, base::Time now);
  Turn TurnOf(const std::string& id);
  // Reads one session's file at once, making its source when needed.
  void ReadOnce(const Target& target, base::Time now);
  std::vector<Action> Actions(const std::string& id);

 private:
  struct Source;
  friend struct Source;

  void Init();
  void FindTranscript(Source& s, base::Time now);
  void FindCodexLogs(const std::vector<Target>& targets, base::Time now, bool exclude_taken);
  std::string CodexLog(const std::vector<std::string>& taken, base::Time now, const Target& t);
  void Open(Source& s, std::unique_ptr<Tail> tail, bool claude);
  int64_t ReadSource(Source& s, int64_t budget);
  int64_t RefreshHelpers(Source& s, base::Time now, int64_t& budget);
  void Merge(Source& s);
  Place PlaceOf(const std::string& folder, base::Time now);

  const std::string claude_dir_;
  const std::string codex_dir_;
  const OpenFiles open_files_;
  Cost last_;
  std::map<std::string, std::unique_ptr<Source>> sources_;
  std::map<std::string, std::pair<Place, base::Time>> git_;
  std::vector<char> buf_;
  std::vector<char> scan_buf_;
};

// The name Claude Code gives the projects subfolder of a working folder.
std::string ProjectFolder(std::string_view folder);
// Whether an agent's session id can name a transcript.
bool SessionID(std::string_view id);
// The git branch and worktree of a folder, read now.
Place ReadPlace(const std::string& folder);
// For a process id, the targets of its open files that end in ".jsonl",
// read from root/<pid>/fd.
Watcher::OpenFiles ProcOpenFiles(std::string root);
// The short recap of an agent's last words.
std::string RecapText(std::string_view words);

}  // namespace quillmere::agents::activity

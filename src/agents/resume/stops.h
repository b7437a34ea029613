#pragma once
// Whether a usage limit stopped an agent session, and whose: read from the
// session's own agent log, from its end, and matched to the account signed in
// to the agent folder that log lies under. Nothing is typed into a session
// whose stop can't be put down to the continue entry's account.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/limits/folders.h"
#include "agents/limits/store.h"
#include "agents/limits/zone.h"
#include "agents/sessions/session.h"

namespace quillmere::agents::resume {

struct Log {
  std::string path;
  std::string folder;  // the agent folder it lies under, as listed
  bool operator==(const Log&) const = default;
};

struct Verdict {
  std::string kind;  // "stopped", "went", or "" when the log says nothing on limits
  int64_t at = 0;    // the time of the deciding line
  bool operator==(const Verdict&) const = default;
};

// Finds a session's log. Only Claude Code sessions have one: a Codex session's
// files can't be told from its helpers', so none is ever chosen.
bool FindLog(std::string_view tool, int64_t pid, const std::vector<std::string>& claude_folders, double start,
             Log& out);
// The verdict of a log file, read from at most its last MiB.
Verdict ReadVerdict(std::string_view tool, const std::string& path, const agents::limits::ZonePtr& zone);
// The verdict of a log's lines: the last line that says anything on limits.
Verdict VerdictOf(std::string_view tool, const std::vector<std::string_view>& lines, const agents::limits::ZonePtr& zone);

struct StopAnswer {
  std::string account;
  bool ok = false;  // the account is named
  Verdict verdict;
};

struct StopFacts {
  std::string account;
  int64_t since = 0;
  Verdict verdict;
};

// Shared by the continue service's tasks and the sessions loop; one lock
// guards the two caches and is held only to look up and to store.
class Stops {
 public:
  std::function<agents::limits::Folders()> folders;
  std::function<std::map<std::string, agents::limits::SignIn>()> signed_in;
  std::function<int64_t(const std::string&)> episode;  // may be empty
  std::function<agents::limits::ZonePtr()> zone;
  std::function<int64_t()> now = [] {  // Unix milliseconds
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };

  StopAnswer Stopped(bool fresh, const agents::sessions::Found& found);
  // The account that stopped the session, or "".
  std::string StoppedBy(const agents::sessions::Found& found) { return Stopped(false, found).account; }
  // The log's verdict and the account signed in to its folder, untested.
  StopFacts Of(bool fresh, const agents::sessions::Found& found);

 private:
  struct FoundLog {
    Log log;
    bool ok = false;
    int64_t at = 0;
  };
  struct ReadVerdictEntry {
    int64_t size = 0;
    int64_t mod = 0;
    Verdict verdict;
  };

  bool LogOf(bool fresh, const agents::sessions::Found& found, Log& out);
  Verdict VerdictFor(std::string_view tool, const std::string& path);

  std::mutex mu_;
  std::map<std::string, FoundLog> logs_;
  std::map<std::string, ReadVerdictEntry> verdicts_;
};

}  // namespace quillmere::agents::resume

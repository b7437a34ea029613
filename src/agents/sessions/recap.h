#pragma once
// The recap of a finished turn: what the agent said last, the files it
// changed with the lines added and removed in each (counted by git in the
// session's folder), and the tests it ran.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/sessions/session.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace quillmere::agents::activity {
class Watcher;
struct Target;
struct TestResult;
}  // namespace quillmere::agents::activity

namespace quillmere::agents::sessions {

struct RecapFile {
  std::optional<int64_t> added, removed;  // both or neither
  std::string path;
};

struct RecapTest {
  bool ok = false;
  int runs = 0;
  std::string what;
};

struct Recap {
  std::optional<int64_t> added;  // over every file with known counts
  int64_t at = 0;                // Unix ms: when the turn ended
  std::vector<RecapFile> files;  // the first 20
  std::string id;
  int64_t more_files = 0;
  std::optional<int64_t> removed;
  std::vector<RecapTest> tests;
  std::string text;

  base::Json ToJson() const;
};

// "r" and the first 16 hex digits of SHA-256 of "<session id>|<at>".
std::string RecapID(const std::string& session, int64_t at);

// Runs git in a folder: standard input when given (even empty), else none;
// only standard output is answered.
using Git = std::function<base::Result<std::string>(const std::string& folder, const std::optional<std::string>& input,
                                                    const std::vector<std::string>& args)>;
// git -C <folder> with quoting of paths off and no optional locks, 2 s at most.
base::Result<std::string> RunGit(const std::string& folder, const std::optional<std::string>& input,
                                 const std::vector<std::string>& args);

using LineCounts = std::map<std::string, std::pair<int64_t, int64_t>>;
// Lines added and removed per path since the newest commit before since
// (Unix seconds); new untracked files count their lines as added.
LineCounts CountLines(const Git& git, const std::string& folder, double since, const std::vector<std::string>& paths);
// The lines of a regular file of at most 1 MiB; nothing when unknown.
std::optional<int64_t> FileLines(const std::string& path);

// The recap of a turn, or nothing when it has no text, files or tests.
std::optional<Recap> MakeRecap(const std::string& session, int64_t at, const std::string& text,
                               const std::vector<std::string>& files, std::vector<RecapTest> tests,
                               const LineCounts& counts);

// The recap of a session whose turn ended at end, read from the watcher now.
std::optional<Recap> RecapOf(agents::activity::Watcher& watcher, const Git& git, const Found& found,
                             const agents::activity::Target& target, Time end);

}  // namespace quillmere::agents::sessions

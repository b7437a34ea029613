/*
 * Builds a small record of one turn of a session: its words, its test runs and the files it
 * touched with their line counts. RecapOf has the watcher read the session, passes the turn's
 * files to CountLines, and MakeRecap joins the parts and adds up the totals. Git is reached
 * through a function the caller may supply, with RunGit as the default. When git fails, line
 * counts are missing but the recap is still made.
 */
#include "agents/sessions/recap.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>

#include "agents/activity/watcher.h"
#include "core/base/ascii.h"
#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/crypto/hash.h"
#include "core/proc/run.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;

constexpr size_t kListed = 20;
constexpr uintmax_t kMostCounted = 1 << 20;
constexpr size_t kLongestLine = 65536;

// Takes digits only, so the "-" that git writes for a binary file gives no number. Up to 18 digits
// fit in 64 bits, so the sum can't overflow.
std::optional<int64_t> Whole(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Only paths inside the folder are counted: a path that is absolute, or
// whose "..", anywhere, leads out of the folder, is left out.
bool Inside(const std::string& path) {
  if (path.empty()) return false;
  const fs::path p = base::PathFromText(path);
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  // Counts how deep the path is after each part: "a/../b" goes 1, 0, 1 and stays inside, while
  // "a/../../b" reaches -1 and is refused, whatever follows. Only the text is examined, not the
  // disk.
  int depth = 0;
  for (const fs::path& part : p) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

}  // namespace

base::Result<std::string> RunGit(const std::string& folder, const std::optional<std::string>& input,
                                 const std::vector<std::string>& args) {
  // Looked up once per run of the program, so a git installed later is found only after a restart.
  static const std::string git = proc::FindProgram("git");
  if (git.empty()) return base::Fail(base::Error("git is not installed"));
  proc::Command cmd;
  cmd.program = git;
  // No optional locks, paths unquoted, no file-system monitor program, and
  // pathspecs taken literally.
  cmd.args = {"git",  "-C", folder, "-c", "core.quotepath=off", "-c", "core.fsmonitor=false", "--no-optional-locks",
              "--literal-pathspecs"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  proc::RunLimits limits;
  limits.time = std::chrono::seconds(2);
  limits.most = size_t(8) << 20;
  limits.input = input;
  auto ran = proc::RunCapture(base::Context::Background(), std::move(cmd), limits);
  // The time limit is tested first to give it a readable message; other errors are passed on as
  // they are.
  if (!ran && ran.error().Is(proc::ErrTookTooLong())) return base::Fail(base::Error("git took longer than 2 seconds"));
  if (!ran) return base::Fail(ran.error());
  // Counts read from a part of the output would be wrong ones.
  if (ran->cut) return base::Fail(base::Error("git wrote more than 8 MiB"));
  // git diff ends with 0 even when it finds differences, as no option here asks otherwise, so any
  // other status is a real failure.
  if (ran->status != 0) return base::Fail(base::Error("git failed"));
  return std::move(ran->out);
}

// What is unknown or empty is left out. A missing "added" therefore means that no count was
// available, while a count of 0 is written.
base::Json Recap::ToJson() const {
  base::Json j = base::Json::object();
  if (added) j["added"] = *added;
  j["at"] = at;
  if (!files.empty()) {
    base::Json list = base::Json::array();
    for (const RecapFile& f : files) {
      base::Json o = base::Json::object();
      if (f.added) o["added"] = *f.added;
      o["path"] = f.path;
      if (f.removed) o["removed"] = *f.removed;
      list.push_back(std::move(o));
    }
    j["files"] = std::move(list);
  }
  j["id"] = id;
  if (more_files > 0) j["moreFiles"] = more_files;
  if (removed) j["removed"] = *removed;
  if (!tests.empty()) {
    base::Json list = base::Json::array();
    for (const RecapTest& t : tests) list.push_back({{"ok", t.ok}, {"runs", t.runs}, {"what", t.what}});
    j["tests"] = std::move(list);
  }
  if (!text.empty()) j["text"] = text;
  return j;
}

// The same session and time give the same id: "r" and the first 16 hex digits, or 8 bytes, of the
// hash.
std::string RecapID(const std::string& session, int64_t at) {
  const std::string text = session + "|" + std::to_string(at);
  return "r" + base::HexEncode(crypto::Sha256({base::AsBytes(text)})).substr(0, 16);
}

std::optional<int64_t> FileLines(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(base::PathFromText(path), ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  const uintmax_t size = fs::file_size(base::PathFromText(path), ec);
  if (ec || size > kMostCounted) return std::nullopt;
  auto text = base::ReadFile(base::PathFromText(path));
  if (!text) return std::nullopt;
  const std::string& data = *text;
  int64_t n = std::count(data.begin(), data.end(), '\n');
  // A last line without a newline counts too: "a\nb" has one newline and two lines, and an empty
  // file has none.
  if (!data.empty() && data.back() != '\n') ++n;
  return n;
}

// Counts in two steps, first the changes to tracked files and then the files git doesn't track
// yet. The keys are paths relative to the folder, which is how MakeRecap looks them up. If a git
// call fails, the counts gathered so far are returned.
LineCounts CountLines(const Git& git, const std::string& folder, double since, const std::vector<std::string>& paths) {
  LineCounts counts;
  std::vector<std::string> inside;
  for (const std::string& p : paths) {
    if (Inside(p)) inside.push_back(p);
  }
  if (folder.empty() || inside.empty() || !git) return counts;
  // Finds the newest commit made before the session began. The files on disk are compared with it,
  // so commits made since and edits not yet committed both count. In a repository without commits
  // HEAD names nothing, and this call fails.
  auto base = git(folder, std::nullopt,
                  {"rev-list", "-1", "--before=" + std::to_string(static_cast<int64_t>(since)), "HEAD"});
  if (!base) return counts;
  std::string from(base::TrimAscii(*base));
  if (from.empty()) {
    // The session is older than every commit: compare with the empty tree.
    auto empty = git(folder, std::string(), {"hash-object", "-t", "tree", "--stdin"});
    if (!empty) return counts;
    from = base::TrimAscii(*empty);
  }
  // Never a program the repository names (external diff, text conversion),
  // and the paths are literal, never patterns.
  std::vector<std::string> diff = {"diff", "--numstat", "--relative", "--no-renames", "--no-ext-diff", "--no-textconv",
                                   from, "--"};
  // With --relative the names start at the folder, and with --no-renames a moved file appears as
  // two plain paths. Otherwise the names in the output would not match those in the turn.
  diff.insert(diff.end(), inside.begin(), inside.end());
  auto out = git(folder, std::nullopt, diff);
  if (!out) return counts;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() >= kLongestLine) break;
    // A line holds the added count, the removed count and the path, with tabs between them: 12, 3
    // and src/a.cc give {12, 3} under src/a.cc.
    const size_t t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    const size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    auto added = Whole(std::string_view(line).substr(0, t1));
    auto removed = Whole(std::string_view(line).substr(t1 + 1, t2 - t1 - 1));
    if (added && removed) counts[line.substr(t2 + 1)] = {*added, *removed};
  }
  // git diff doesn't show untracked files, so new ones are listed separately, without the ignored
  // ones. All their lines count as added.
  std::vector<std::string> others = {"ls-files", "--others", "--exclude-standard", "--"};
  others.insert(others.end(), inside.begin(), inside.end());
  auto fresh = git(folder, std::nullopt, others);
  if (!fresh) return counts;
  std::istringstream names{std::string(base::TrimAscii(*fresh))};
  for (std::string name; std::getline(names, name);) {
    // Names from git's output pass the same check before they are joined to the folder and read.
    if (name.empty() || !Inside(name)) continue;
    if (auto n = FileLines(base::PathText(base::PathFromText(folder) / base::PathFromText(name)))) counts[name] = {*n, 0};
  }
  return counts;
}

std::optional<Recap> MakeRecap(const std::string& session, int64_t at, const std::string& text,
                               const std::vector<std::string>& files, std::vector<RecapTest> tests,
                               const LineCounts& counts) {
  if (text.empty() && files.empty() && tests.empty()) return std::nullopt;
  Recap r;
  r.at = at;
  r.text = text;
  r.tests = std::move(tests);
  // Only the list is cut short; the totals below cover every file. With 23 files, 20 are listed, 3
  // are reported as more, and all 23 can add to the sums.
  if (files.size() > kListed) r.more_files = static_cast<int64_t>(files.size() - kListed);
  int64_t added = 0, removed = 0;
  bool known = false;
  for (size_t i = 0; i < files.size(); ++i) {
    auto it = counts.find(files[i]);
    if (i < kListed) {
      RecapFile f;
      f.path = files[i];
      if (it != counts.end()) {
        f.added = it->second.first;
        f.removed = it->second.second;
      }
      r.files.push_back(std::move(f));
    }
    if (it != counts.end()) {
      known = true;
      added += it->second.first;
      removed += it->second.second;
    }
  }
  // Without a count for any file the totals stay unset, so that unknown is not shown as zero.
  if (known) {
    r.added = added;
    r.removed = removed;
  }
  r.id = RecapID(session, at);
  return r;
}

std::optional<Recap> RecapOf(agents::activity::Watcher& watcher, const Git& git, const Found& found,
                             const agents::activity::Target& target, Time end) {
  if (!found.distro.empty()) return std::nullopt;
  // This read has to come first, because TurnOf reports what the watcher has taken in.
  watcher.ReadOnce(target, end);
  const agents::activity::Turn turn = watcher.TurnOf(found.ID());
  if (!turn.ok) return std::nullopt;
  std::vector<RecapTest> tests;
  for (const agents::activity::TestResult& t : turn.tests) tests.push_back({t.ok, t.runs, t.what});
  const LineCounts counts = CountLines(git ? git : Git(RunGit), found.dir, found.start, turn.files);
  // The end in milliseconds is also part of the id, so making the recap again for the same end
  // gives the same id.
  const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(end.time_since_epoch()).count();
  return MakeRecap(found.ID(), at, agents::activity::RecapText(turn.words), turn.files, std::move(tests), counts);
}

}  // namespace quillmere::agents::sessions

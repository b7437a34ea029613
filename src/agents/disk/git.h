#pragma once
// The git queries of the disk report. Every command is a query, told to take
// no optional lock, to use no file-system monitor, untracked cache or hook,
// and never to prompt, so that it neither disturbs nor waits on the agents'
// own git use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/format.h"

namespace quillmere::agents::disk {

struct GitWorktree {
  std::string path;    // cleaned, with the system's separators
  std::string branch;  // without "refs/heads/"; empty when git names none
  bool main = false;
  bool locked = false;
  bool missing = false;  // prunable, or the folder is gone

  bool operator==(const GitWorktree&) const = default;
};

// The git program given as a name is found on the absolute PATH entries only.
std::string GitProgram(const std::string& git);

// git's standard output; fails when ctx is done, when it cannot start, fails or passes the limit.
base::Result<std::string> RunGit(const base::Context& ctx, const std::string& git, const std::string& folder, base::Duration limit,
                                 const std::vector<std::string>& args);

// The worktrees of the folder's repository; timed out: the run passed 20 s.
std::pair<std::optional<std::vector<GitWorktree>>, bool> WorktreeList(const base::Context& ctx,
                                                                      const std::string& git,
                                                                      const std::string& folder, bool windows);
std::vector<GitWorktree> ParseWorktrees(std::string_view out, bool windows);

struct GitStatus {
  std::optional<bool> changes;
  int64_t newest = 0;  // Unix ms of the newest changed file
};
GitStatus StatusOf(const base::Context& ctx, const std::string& git, const std::string& folder, bool windows);
// The file names of `git status --porcelain -z`, a rename's old name left out.
std::vector<std::string> StatusNames(std::string_view out);

// The folder's git directory, or "".
std::string GitDir(const std::string& folder, bool windows);
// Unix ms of the later of the git directory's index and logs/HEAD; 0 without either.
int64_t GitTimes(const std::string& folder, bool windows);
// What every worktree of one repository shares: its main git directory; "" outside one.
std::string RepoKey(const std::string& folder, bool windows);

// Unix ms of a file's last change, the link itself rather than its target; 0 when unreadable.
int64_t ModifiedMs(const std::string& path);

}  // namespace quillmere::agents::disk

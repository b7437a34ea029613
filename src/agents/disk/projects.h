#pragma once
// The git repositories the agents worked in lately, with every worktree of
// each: found from the live sessions' folders and the agents' own logs of the
// last 14 days, grouped by repository, and listed by git.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/disk/git.h"

namespace quillmere::agents::disk {

// A live agent session: "<pid>-<start seconds>" and the folder it works in.
struct Session {
  std::string id;
  std::string dir;

  bool operator==(const Session&) const = default;
};

struct Worktree : GitWorktree {
  std::optional<bool> changes;  // absent until git has answered
  int64_t changed = 0;          // Unix ms of the newest change git shows
};

struct Project {
  std::string main;
  int64_t newest = 0;  // Unix ms of the latest agent activity in it
  std::vector<Worktree> worktrees;  // the main one first
};

struct Candidate {
  std::string dir;
  int64_t at = 0;
};

inline constexpr int64_t kDayMs = 24 * 3600 * 1000;

// The working folder a Claude Code transcript or Codex rollout records, or "".
std::string LogFolder(const std::string& path, bool codex, bool windows);

class Lister {
 public:
  Lister(std::string git, std::string claude_dir, std::string codex_dir, bool windows)
      : git_(std::move(git)), claude_dir_(std::move(claude_dir)), codex_dir_(std::move(codex_dir)),
        windows_(windows) {}

  // Each git run ends when ctx is done.
  // At most 20 projects, most recent first, statuses not filled in. One listing at a time.
  std::vector<Project> List(const base::Context& ctx, const std::vector<Session>& sessions, int64_t now_ms);
  // Fills in the changes of every worktree that is not missing, four git runs at a time.
  void Statuses(const base::Context& ctx, std::vector<Project>& projects);
  // The folders of the agents' logs of the last 14 days, newest first.
  std::vector<Candidate> Recent(int64_t now_ms);

  // What the lister remembers, for tests: repositories, worktrees, log files.
  std::tuple<size_t, size_t, size_t> Remembered();

 private:
  const std::string git_, claude_dir_, codex_dir_;
  const bool windows_;
  std::map<std::string, std::string> cwds_;  // log file -> its folder; the listing task's own

  std::mutex mu_;
  std::map<std::string, std::vector<GitWorktree>> last_list_;  // repository key -> git's last list
  std::map<std::string, bool> last_changes_;                   // worktree path -> its last answer
};

}  // namespace quillmere::agents::disk

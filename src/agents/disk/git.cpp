#include "agents/disk/git.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "agents/disk/caches.h"
#include "agents/disk/paths.h"
#include "core/base/ascii.h"
#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/platform.h"
#include "core/proc/proc.h"
#include "core/proc/run.h"

namespace quillmere::agents::disk {

namespace {

namespace fs = std::filesystem;

constexpr auto kGitLimit = std::chrono::seconds(20);

std::string Native(std::string text, bool windows) {
  if (windows) std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

std::string Parent(const std::string& path, bool windows) {
  const size_t at = path.find_last_of(windows ? "\\/" : "/");
  if (at == std::string::npos) return path;
  if (at == 0) return path.substr(0, 1);
  if (windows && at == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, at);
}

std::string BaseName(const std::string& path, bool windows) {
  const size_t at = path.find_last_of(windows ? "\\/" : "/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string JoinPath(const std::string& a, const std::string& b, bool windows) {
  return CleanPath(a + (windows ? "\\" : "/") + b, windows);
}

}  // namespace

std::string GitProgram(const std::string& git) {
  if (git.empty() || git == "git") return proc::FindProgram("git");
  return git;
}

base::Result<std::string> RunGit(const base::Context& ctx, const std::string& git, const std::string& folder, base::Duration limit,
                                 const std::vector<std::string>& args) {
  const std::string program = GitProgram(git);
  if (program.empty()) return base::Fail("git isn't on this computer's PATH");
  const std::string hooks = std::string("core.hooksPath=") + base::kNullDevice;
  proc::Command cmd;
  cmd.program = program;
  cmd.args = {program, "-c", "core.fsmonitor=false", "-c", "core.untrackedCache=false", "-c", hooks, "-C", folder};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  std::vector<std::string> env = proc::Environment();
  for (const char* add : {"GIT_OPTIONAL_LOCKS=0", "LC_ALL=C", "GIT_TERMINAL_PROMPT=0"}) {
    const std::string name = std::string(add).substr(0, std::string(add).find('=') + 1);
    std::erase_if(env, [&](const std::string& v) { return v.starts_with(name); });
    env.emplace_back(add);
  }
  cmd.env = std::move(env);
  proc::RunLimits limits;
  limits.time = limit;
  limits.most = size_t(16) << 20;
  auto ran = proc::RunCapture(ctx, cmd, limits);
  if (!ran) return base::Wrap("git", ran.error());
  if (ran->status != 0) return base::Fail(base::Sprintf("git ended with status %d", ran->status));
  return std::move(ran->out);
}

std::vector<GitWorktree> ParseWorktrees(std::string_view text, bool windows) {
  std::string out(text);
  for (size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at)) out.erase(at, 1);
  std::vector<GitWorktree> list;
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find("\n\n", start);
    const std::string block = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? out.size() + 1 : end + 2;
    GitWorktree w;
    bool bare = false;
    size_t ls = 0;
    while (ls <= block.size()) {
      const size_t le = block.find('\n', ls);
      const std::string line = block.substr(ls, le == std::string::npos ? std::string::npos : le - ls);
      ls = le == std::string::npos ? block.size() + 1 : le + 1;
      const size_t sp = line.find(' ');
      const std::string word = line.substr(0, sp);
      const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (word == "worktree") {
        w.path = rest.empty() ? "" : CleanPath(Native(rest, windows), windows);
      } else if (word == "branch") {
        constexpr std::string_view kHeads = "refs/heads/";
        w.branch = rest.size() > kHeads.size() && rest.starts_with(kHeads) ? rest.substr(kHeads.size()) : rest;
      } else if (word == "locked") {
        w.locked = true;
      } else if (word == "prunable") {
        w.missing = true;
      } else if (word == "bare") {
        bare = true;
      }
    }
    if (w.path.empty() || w.path == ".") continue;
    if (list.empty()) {
      w.main = true;
    } else if (bare) {
      continue;
    }
    list.push_back(std::move(w));
  }
  return list;
}

std::pair<std::optional<std::vector<GitWorktree>>, bool> WorktreeList(const base::Context& ctx,
                                                                      const std::string& git,
                                                                      const std::string& folder, bool windows) {
  const auto began = base::Clock::now();
  auto out = RunGit(ctx, git, folder, kGitLimit, {"worktree", "list", "--porcelain"});
  if (!out) return {std::nullopt, base::Clock::now() - began >= kGitLimit};
  return {ParseWorktrees(*out, windows), false};
}

std::vector<std::string> StatusNames(std::string_view out) {
  std::vector<std::string> names;
  bool skip_next = false;
  while (!out.empty()) {
    const size_t end = out.find('\0');
    const std::string_view entry = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (entry.size() <= 3) continue;
    names.emplace_back(entry.substr(3));
    if (entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C') skip_next = true;
  }
  return names;
}

GitStatus StatusOf(const base::Context& ctx, const std::string& git, const std::string& folder, bool windows) {
  auto out = RunGit(ctx, git, folder, kGitLimit, {"status", "--porcelain", "--untracked-files=normal", "-z"});
  if (!out) return {};
  GitStatus st;
  st.changes = out->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
  const std::vector<std::string> names = StatusNames(*out);
  for (size_t i = 0; i < names.size() && i < 200; ++i) {
    st.newest = std::max(st.newest, ModifiedMs(JoinPath(folder, Native(names[i], windows), windows)));
  }
  return st;
}

std::string GitDir(const std::string& folder, bool windows) {
  const std::string dot = JoinPath(folder, ".git", windows);
  std::error_code ec;
  const auto st = fs::status(base::PathFromText(dot), ec);
  if (ec) return "";
  if (fs::is_directory(st)) return dot;
  if (!fs::is_regular_file(st)) return "";
  auto text = base::ReadFile(base::PathFromText(dot));
  if (!text || text->size() > 64 * 1024) return "";
  const std::string trimmed(base::TrimAscii(*text));
  if (!trimmed.starts_with("gitdir:")) return "";
  const std::string target = Native(std::string(base::TrimAscii(trimmed.substr(7))), windows);
  if (target.empty()) return "";
  return AbsPath(target, windows) ? CleanPath(target, windows) : JoinPath(folder, target, windows);
}

int64_t GitTimes(const std::string& folder, bool windows) {
  const std::string dir = GitDir(folder, windows);
  if (dir.empty()) return 0;
  return std::max(ModifiedMs(JoinPath(dir, "index", windows)),
                  ModifiedMs(JoinPath(JoinPath(dir, "logs", windows), "HEAD", windows)));
}

std::string RepoKey(const std::string& folder, bool windows) {
  std::string at = CleanPath(folder, windows);
  for (;;) {
    if (std::string dir = GitDir(at, windows); !dir.empty()) {
      std::string slashes = dir;
      std::replace(slashes.begin(), slashes.end(), '\\', '/');
      const std::string parent = Parent(dir, windows);
      if (slashes.find("/worktrees/") != std::string::npos && BaseName(parent, windows) == "worktrees") {
        return Parent(parent, windows);
      }
      return dir;
    }
    const std::string up = Parent(at, windows);
    if (up == at) return "";
    at = up;
  }
}

}  // namespace quillmere::agents::disk

/*
 * Turns two sources, the live sessions' folders and the folders recorded in agent logs, into
 * candidates, groups them by repository key and asks git once per group for the worktrees. List
 * returns projects without statuses; Statuses then fills them in place from several threads. Git's
 * last answers live in two maps guarded by mu_, so a listing that times out or a status without an
 * answer falls back on the one before. The log-to-folder memory is replaced without that lock,
 * which is why listings must not overlap.
 */
#include "agents/disk/projects.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "agents/disk/paths.h"
#include "core/base/clock.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/json.h"
#include "core/base/path_text.h"

namespace quillmere::agents::disk {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMostProjects = 20;
constexpr size_t kMostWorktrees = 50;
constexpr size_t kMostLogs = 200;
// Only this much of a log's start is read, so a folder first recorded after 64 KiB is not found.
constexpr size_t kLogHead = 64 * 1024;

struct LogFile {
  std::string path;
  bool codex = false;
  int64_t at = 0;
};

int64_t MsOf(fs::file_time_type t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::file_clock::to_sys(t).time_since_epoch())
      .count();
}

// The .jsonl files of a folder with their times; nothing when it can't be read.
void JsonlIn(const fs::path& dir, bool codex, int64_t after, std::vector<LogFile>& out) {
  std::error_code ec;
  // A folder that won't open leaves ec set and the body never runs; a failed step ends the walk
  // but keeps the files already collected.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = base::PathText(it->path().filename());
    if (!name.ends_with(".jsonl")) continue;
    // A separate error code, so one file whose time can't be read is skipped without ending the
    // walk.
    std::error_code tec;
    const auto t = it->last_write_time(tec);
    if (tec) continue;
    const int64_t at = MsOf(t);
    if (at > after) out.push_back({base::PathText(it->path()), codex, at});
  }
}

std::tm LocalDay(int64_t ms) { return base::LocalTime(ms / 1000); }

// The JSON string that starts at text[at] (a double quote), decoded; nothing when it is not one.
std::optional<std::string> StringAt(std::string_view text, size_t at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  size_t i = at + 1;
  // A backslash also skips the character after it, so the escaped quote in "a\"b" does not end the
  // string. If that pushes i past the end, the string counts as unterminated.
  while (i < text.size() && text[i] != '"') {
    if (text[i] == '\\') ++i;
    ++i;
  }
  if (i >= text.size()) return std::nullopt;
  // The slice keeps both quotes, which makes it a complete JSON value, so the parser does the
  // unescaping.
  auto j = base::ParseJson(text.substr(at, i - at + 1));
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  return i;
}

bool Examinable(const std::string& path) {
  std::error_code ec;
  (void)fs::status(base::PathFromText(path), ec);
  return !ec;
}

bool IsDir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(base::PathFromText(path), ec);
}

}  // namespace

std::string LogFolder(const std::string& path, bool codex, bool windows) {
  auto file = base::ReadOnlyFile::Open(base::PathFromText(path));
  if (!file) return "";
  std::string head(kLogHead, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the buffer is full, the file
  // ends or a read fails. What was read by then is still used.
  while (got < head.size()) {
    auto n = file->ReadAt(int64_t(got), head.data() + got, head.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  head.resize(got);
  std::string_view text = head;
  if (codex) {
    const size_t at = text.find(R"("type":"session_meta")");
    if (at == std::string_view::npos) return "";
    // Narrows the text to the session_meta line, so a "cwd" on another line can't be taken. In
    // "a\nMETA\nb" the breaks are at 1 and 6, giving substr(2, 4). Without a break before or
    // after, the line reaches to that end of the head.
    const size_t b = text.rfind('\n', at);
    const size_t e = text.find('\n', at);
    text = text.substr(b == std::string_view::npos ? 0 : b + 1,
                       e == std::string_view::npos ? std::string_view::npos : e - (b == std::string_view::npos ? 0 : b + 1));
  }
  // A "cwd" not followed by a colon and a string is passed over, for it may be a value or hold
  // another type. The first one with a string decides: if that is cut off or not an absolute path,
  // the result is empty.
  for (size_t at = text.find("\"cwd\""); at != std::string_view::npos; at = text.find("\"cwd\"", at + 1)) {
    size_t i = SkipSpace(text, at + 5);
    if (i >= text.size() || text[i] != ':') continue;
    i = SkipSpace(text, i + 1);
    if (i >= text.size() || text[i] != '"') continue;
    const auto value = StringAt(text, i);
    if (!value) return "";
    return AbsPath(*value, windows) ? *value : "";
  }
  return "";
}

std::vector<Candidate> Lister::Recent(int64_t now_ms) {
  std::vector<LogFile> logs;
  const int64_t after = now_ms - 14 * kDayMs;
  if (!claude_dir_.empty()) {
    std::error_code ec;
    for (fs::directory_iterator it(base::PathFromText(claude_dir_) / "projects", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code dec;
      if (it->is_directory(dec)) JsonlIn(it->path(), false, after, logs);
    }
  }
  if (!codex_dir_.empty()) {
    // Fifteen day folders, today and the 14 before it, by local date. The folder's date sets the
    // limit here, so INT64_MIN lets every file time through.
    for (int back = 0; back <= 14; ++back) {
      const std::tm day = LocalDay(now_ms - back * kDayMs);
      const auto part = [](int n, const char* form) { return base::PathFromText(base::Sprintf(form, n)); };
      // tm_year counts from 1900 and tm_mon from 0, so tm_year 125 and tm_mon 2 give 2025/03.
      const fs::path dir = base::PathFromText(codex_dir_) / "sessions" / part(day.tm_year + 1900, "%04d") /
                           part(day.tm_mon + 1, "%02d") / part(day.tm_mday, "%02d");
      JsonlIn(dir, true, INT64_MIN, logs);
    }
  }
  std::stable_sort(logs.begin(), logs.end(), [](const LogFile& a, const LogFile& b) { return a.at > b.at; });
  // Must follow the sort, so that the cut drops the oldest logs.
  if (logs.size() > kMostLogs) logs.resize(kMostLogs);
  std::vector<Candidate> out;
  std::map<std::string, std::string> seen;
  for (const LogFile& log : logs) {
    // A log known from the last look is not opened again.
    auto it = cwds_.find(log.path);
    std::string dir = it != cwds_.end() ? it->second : LogFolder(log.path, log.codex, windows_);
    seen[log.path] = dir;
    if (!dir.empty()) out.push_back({CleanPath(dir, windows_), log.at});
  }
  // Only the logs this look saw are remembered: old ones drop out, so the memory stays bounded.
  cwds_ = std::move(seen);
  return out;
}

std::vector<Project> Lister::List(const base::Context& ctx, const std::vector<Session>& sessions, int64_t now_ms) {
  std::vector<Candidate> candidates;
  // A live session counts as active now. These candidates go in before the logs, so a group's
  // folder is a session's where there is one.
  for (const Session& s : sessions) {
    if (!s.dir.empty()) candidates.push_back({CleanPath(s.dir, windows_), now_ms});
  }
  for (Candidate& c : Recent(now_ms)) candidates.push_back(std::move(c));

  struct Group {
    std::string dir;
    int64_t newest = 0;
  };
  std::map<std::string, std::string> keys;  // folder -> repository key, once per listing
  std::vector<std::pair<std::string, Group>> groups;
  for (const Candidate& c : candidates) {
    auto k = keys.find(c.dir);
    // A folder that is gone gets an empty key and is dropped below; the empty key is stored too,
    // so the disk is asked once per folder.
    if (k == keys.end()) k = keys.emplace(c.dir, IsDir(c.dir) ? RepoKey(c.dir, windows_) : "").first;
    if (k->second.empty()) continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == k->second; });
    if (g == groups.end()) {
      groups.push_back({k->second, {c.dir, c.at}});
    } else {
      // Git runs in the group's first folder; later candidates only raise the time.
      g->second.newest = std::max(g->second.newest, c.at);
    }
  }

  std::vector<Project> projects;
  std::map<std::string, size_t> by_key;
  std::set<std::string> listed;
  for (const auto& [key, group] : groups) {
    auto [list, timed_out] = WorktreeList(ctx, git_, group.dir, windows_);
    {
      std::lock_guard lock(mu_);
      // Only a timeout brings back the remembered list. Any other failure leaves list empty, and
      // the key, not being in listed, is forgotten at the end.
      if (timed_out) {
        const auto last = last_list_.find(key);
        if (last != last_list_.end()) list = last->second;
      } else if (list && !list->empty()) {
        last_list_[key] = *list;
      }
      if (list) listed.insert(key);
    }
    if (!list || list->empty()) continue;
    // Two repository keys can lead to the same main worktree. They become one project with the
    // later of both times; on Windows the paths are compared in lower case.
    const std::string pkey = windows_ ? Lower(list->front().path) : list->front().path;
    if (auto at = by_key.find(pkey); at != by_key.end()) {
      projects[at->second].newest = std::max(projects[at->second].newest, group.newest);
      continue;
    }
    Project p;
    p.main = list->front().path;
    p.newest = group.newest;
    // The first entry is taken as the main worktree and stays in front; only the others are
    // sorted. The check for an empty list above makes begin() + 1 valid.
    std::vector<GitWorktree> side(list->begin() + 1, list->end());
    std::sort(side.begin(), side.end(), [](const GitWorktree& a, const GitWorktree& b) { return a.path < b.path; });
    auto add = [&](const GitWorktree& g) {
      Worktree w;
      static_cast<GitWorktree&>(w) = g;
      if (!Examinable(w.path)) w.missing = true;
      p.worktrees.push_back(std::move(w));
    };
    add(list->front());
    for (const GitWorktree& g : side) {
      // The main worktree counts towards the limit, so at most 49 others follow.
      if (p.worktrees.size() >= kMostWorktrees) break;
      add(g);
    }
    by_key[pkey] = projects.size();
    projects.push_back(std::move(p));
  }
  std::stable_sort(projects.begin(), projects.end(), [](const Project& a, const Project& b) {
    // Equal times fall back to the path, so the order does not depend on how the candidates came
    // in.
    return a.newest != b.newest ? a.newest > b.newest : a.main < b.main;
  });
  if (projects.size() > kMostProjects) projects.resize(kMostProjects);

  // What git last said is kept only for what this listing saw.
  std::set<std::string> paths;
  // Collected after the cut to 20, so the remembered changes of a dropped project go, while its
  // worktree list stays.
  for (const Project& p : projects) {
    for (const Worktree& w : p.worktrees) paths.insert(w.path);
  }
  std::lock_guard lock(mu_);
  std::erase_if(last_list_, [&](const auto& e) { return !listed.contains(e.first); });
  std::erase_if(last_changes_, [&](const auto& e) { return !paths.contains(e.first); });
  return projects;
}

void Lister::Statuses(const base::Context& ctx, std::vector<Project>& projects) {
  // These pointers reach into the projects' own vectors, which must not grow or shrink until the
  // threads are done.
  std::vector<Worktree*> todo;
  for (Project& p : projects) {
    for (Worktree& w : p.worktrees) {
      if (!w.missing) todo.push_back(&w);
    }
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each index is handed to exactly one thread, so a worktree is written without a lock; mu_ is
    // needed only for the shared last_changes_.
    for (size_t i = next++; i < todo.size(); i = next++) {
      Worktree& w = *todo[i];
      const GitStatus st = StatusOf(ctx, git_, w.path, windows_);
      std::optional<bool> changes = st.changes;
      {
        std::lock_guard lock(mu_);
        if (changes) {
          last_changes_[w.path] = *changes;
        } else if (auto it = last_changes_.find(w.path); it != last_changes_.end()) {
          changes = it->second;
        }
      }
      w.changes = changes;
      w.changed = std::max(st.newest, GitTimes(w.path, windows_));
    }
  };
  std::vector<std::jthread> threads;
  for (size_t k = 0; k < std::min<size_t>(4, todo.size()); ++k) threads.emplace_back(work);
}

std::tuple<size_t, size_t, size_t> Lister::Remembered() {
  std::lock_guard lock(mu_);
  return {last_list_.size(), last_changes_.size(), cwds_.size()};
}

}  // namespace quillmere::agents::disk

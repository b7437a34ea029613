// Finding a session's agent log and reading its last word on limits.
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>

#include "agents/activity/tail_file.h"
#include "agents/limits/model.h"
#include "agents/limits/readings.h"
#include "agents/resume/stops.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/path_text.h"

namespace quillmere::agents::resume {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxStatusFile = 65536;
constexpr int64_t kLogWindow = 1 << 20;
constexpr double kStartSlack = 120;  // seconds

// The session id the status file of that process names, or "".
std::string StatusSession(const fs::path& file, double start) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size >= uint64_t(kMaxStatusFile)) return "";
  auto data = base::ReadFile(file);
  if (!data || data->size() >= size_t(kMaxStatusFile)) return "";
  auto json = base::ParseJson(*data);
  if (!json || !json->is_object()) return "";
  const auto id = json->find("sessionId");
  if (id == json->end() || !id->is_string()) return "";
  const std::string session = id->get<std::string>();
  if (session.empty() || session.find_first_of("/\\") != std::string::npos) return "";
  const auto started = json->find("startedAt");
  if (started != json->end() && started->is_number() && start > 0) {
    if (std::fabs(started->get<double>() / 1000 - start) > kStartSlack) return "";
  }
  return session;
}

// The newest <projects>/<entry>/<session>.jsonl that is no folder.
bool NewestLog(const fs::path& projects, const std::string& session, fs::path& out) {
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  if (ec) return false;
  bool found = false;
  fs::file_time_type newest;
  for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path candidate = it->path() / base::PathFromText(session + ".jsonl");
    std::error_code sec;
    const auto st = fs::status(candidate, sec);
    if (sec || !fs::exists(st) || fs::is_directory(st)) continue;
    const auto mod = fs::last_write_time(candidate, sec);
    if (sec) continue;
    if (!found || mod > newest) {
      found = true;
      newest = mod;
      out = candidate;
    }
  }
  return found;
}

}  // namespace

bool FindLog(std::string_view tool, int64_t pid, const std::vector<std::string>& claude_folders, double start,
             Log& out) {
  if (tool != agents::limits::kClaude) return false;
  for (const auto& folder : claude_folders) {
    const fs::path base = base::PathFromText(folder);
    const std::string session = StatusSession(base / "sessions" / base::PathFromText(std::to_string(pid) + ".json"), start);
    if (session.empty()) continue;
    fs::path log;
    if (NewestLog(base / "projects", session, log)) {
      out = Log{base::PathText(log), folder};
      return true;
    }
  }
  return false;
}

Verdict ReadVerdict(std::string_view tool, const std::string& path, const agents::limits::ZonePtr& zone) {
  auto info = agents::activity::StatFile(base::PathFromText(path));
  if (!info) return {};
  auto file = agents::activity::ReadOnlyFile::Open(base::PathFromText(path));
  if (!file) return {};
  const int64_t from = info->size > kLogWindow ? info->size - kLogWindow : 0;
  std::string text(size_t(info->size - from), '\0');
  size_t got = 0;
  while (got < text.size()) {
    auto n = file->ReadAt(from + int64_t(got), text.data() + got, text.size() - got);
    if (!n) return {};
    if (*n == 0) break;
    got += *n;
  }
  text.resize(got);
  std::string_view rest = text;
  if (from > 0) {
    // The first line may be cut.
    const size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  return VerdictOf(tool, lines, zone);
}

Verdict VerdictOf(std::string_view tool, const std::vector<std::string_view>& lines, const agents::limits::ZonePtr& zone) {
  const bool codex = tool == agents::limits::kCodex;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (codex) {
      auto r = agents::limits::ParseCodexLine(*it, zone);
      if (!r) continue;
      if (r->kind == "limit") return {"stopped", r->at};
      if (r->kind != "usage") continue;
      bool full = false;
      for (const auto& w : r->windows) full = full || w.percent >= 100;
      return {full && !r->credits ? "stopped" : "went", r->at};
    }
    auto r = agents::limits::ParseClaudeLine(*it, zone);
    if (!r) continue;
    if (r->kind == "hit") return {"stopped", r->at};
    if (r->kind == "reset" || r->kind == "ok") return {"went", r->at};
  }
  return {};
}

}  // namespace quillmere::agents::resume

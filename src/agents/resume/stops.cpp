/*
 * Tells whether a session stands stopped by its account's usage limit. It finds the session's log,
 * reads a verdict from it, matches the log's folder to a signed-in account and then checks the
 * stop's time. Log lookups and verdicts are cached under one mutex, which is released while files
 * are searched or read.
 */
#include "agents/resume/stops.h"

#include <chrono>

#include "agents/activity/tail_file.h"
#include "core/base/path_text.h"

namespace quillmere::agents::resume {

namespace {

constexpr int64_t kLogReuse = 60'000;
constexpr int64_t kLogForget = 600'000;
constexpr size_t kMaxVerdicts = 256;
constexpr int64_t kEpisodeSlack = 120'000;

}  // namespace

StopAnswer Stops::Stopped(bool fresh, const agents::sessions::Found& found) {
  StopFacts facts = Of(fresh, found);
  StopAnswer answer{"", false, facts.verdict};
  // A stop from before the sign-in may belong to another account, so it does not count. The
  // verdict is still returned.
  if (facts.verdict.kind != "stopped" || facts.account.empty() || facts.verdict.at < facts.since) return answer;
  if (episode) {
    const int64_t start = episode(facts.account);
    // With a start of 1,000,000 a stop at 880,000 passes and one at 879,999 does not.
    if (start > 0 && facts.verdict.at < start - kEpisodeSlack) return answer;
  }
  answer.account = facts.account;
  answer.ok = true;
  return answer;
}

StopFacts Stops::Of(bool fresh, const agents::sessions::Found& found) {
  if (found.tool == nullptr) return {};
  Log log;
  if (!LogOf(fresh, found, log)) return {};
  StopFacts facts;
  facts.verdict = VerdictFor(found.tool->id, log.path);
  const std::string folder = agents::limits::CleanPath(log.folder);
  for (const auto& [key, sign_in] : signed_in ? signed_in() : std::map<std::string, agents::limits::SignIn>{}) {
    if (agents::limits::CleanPath(key) == folder) {
      facts.account = sign_in.account;
      facts.since = sign_in.since;
      break;
    }
  }
  return facts;
}

bool Stops::LogOf(bool fresh, const agents::sessions::Found& found, Log& out) {
  const std::string key = found.ID();
  {
    std::lock_guard lock(mu_);
    auto it = logs_.find(key);
    // A failed lookup is reused for the minute too; fresh skips the cache.
    if (it != logs_.end() && !fresh && now() - it->second.at < kLogReuse) {
      out = it->second.log;
      return it->second.ok;
    }
  }
  const agents::limits::Folders watched = folders ? folders() : agents::limits::Folders{};
  FoundLog result;
  result.ok = FindLog(found.tool->id, found.pid, watched.claude, found.start, result.log);
  const int64_t t = now();
  result.at = t;
  std::lock_guard lock(mu_);
  logs_[key] = result;
  // The entry just stored has age 0, so it survives.
  std::erase_if(logs_, [&](const auto& kv) { return t - kv.second.at > kLogForget; });
  out = result.log;
  return result.ok;
}

Verdict Stops::VerdictFor(std::string_view tool, const std::string& path) {
  auto info = agents::activity::StatFile(base::PathFromText(path));
  if (!info) return {};
  const int64_t mod = info->modified.time_since_epoch().count();
  {
    std::lock_guard lock(mu_);
    auto it = verdicts_.find(path);
    // An unchanged size and modified time stand for unchanged content, which saves reading the log
    // again.
    if (it != verdicts_.end() && it->second.size == info->size && it->second.mod == mod) return it->second.verdict;
  }
  Verdict v = ReadVerdict(tool, path, zone ? zone() : agents::limits::ProcessZone());
  std::lock_guard lock(mu_);
  // Dropping everything costs only new reads.
  if (verdicts_.size() > kMaxVerdicts) verdicts_.clear();
  verdicts_[path] = ReadVerdictEntry{info->size, mod, v};
  return v;
}

}  // namespace quillmere::agents::resume

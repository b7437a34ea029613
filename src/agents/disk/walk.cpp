/*
 * Holds the platform-independent part of a folder walk: when to stop, what to skip and which
 * linked files were already counted. MeasureFolder builds one Walk, hands it to the platform's
 * WalkTree and returns the totals gathered in it.
 */
#include "agents/disk/walk.h"

#include "agents/disk/paths.h"

namespace quillmere::agents::disk {

namespace internal {

namespace {
constexpr size_t kMostIds = 200000;
}

Walk::Walk(const std::vector<std::string>& skip, const WalkLimits& limits, bool windows_flag)
    : windows(windows_flag), limits_(limits) {
  for (const std::string& s : skip) {
    const std::string clean = CleanPath(s, windows);
    skip_.insert(windows ? Lower(clean) : clean);
  }
}

bool Walk::Over() {
  // Once set, either flag keeps every later call true, so nested levels unwind too.
  if (result.stopped || result.at_least) return true;
  if (limits_.stop.stop_requested()) {
    result.stopped = true;
    return true;
  }
  // The clock is read on every 16th call only, so a deadline may be noticed up to 15 calls late; a
  // stop request is seen at once.
  if (++checks_ % 16 != 0) return false;
  const auto now = base::Clock::now();
  if (limits_.run_deadline && now >= *limits_.run_deadline) {
    result.stopped = true;
    return true;
  }
  if (now >= limits_.folder_deadline) {
    result.at_least = true;
    return true;
  }
  return false;
}

bool Walk::Skipped(const std::string& dir_path) const {
  if (skip_.empty()) return false;
  // Expects a path in CleanPath's form, as the set was filled that way.
  return skip_.contains(windows ? Lower(dir_path) : dir_path);
}

bool Walk::FirstSight(uint64_t a, uint64_t b) {
  const std::pair id{a, b};
  if (seen_.contains(id)) return false;
  // The cap bounds memory; an id that was not stored counts as new each time.
  if (seen_.size() < kMostIds) seen_.insert(id);
  return true;
}

}  // namespace internal

Measured MeasureFolder(const std::string& path, const std::vector<std::string>& skip, const WalkLimits& limits,
                       bool windows) {
  internal::Walk walk(skip, limits, windows);
  internal::WalkTree(walk, CleanPath(path, windows));
  return walk.result;
}

std::string LongPath(const std::string& path) {
  const std::string clean = CleanPath(path, true);
  // Tested first, since such a path also starts with two backslashes and would get a second
  // prefix.
  if (clean.starts_with("\\\\?\\")) return clean;
  if (clean.starts_with("\\\\")) return "\\\\?\\UNC\\" + clean.substr(2);
  return "\\\\?\\" + clean;
}

}  // namespace quillmere::agents::disk

#pragma once
// Measuring one folder tree quickly and gently: allocated bytes, entries and
// the newest change, under the folder's own time limit and the measuring
// run's, with the folders measured on their own left out. Links are never
// followed, and the hard links of one file are counted once.

#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/context.h"

namespace quillmere::agents::disk {

struct Measured {
  int64_t bytes = 0;   // allocated, not the files' lengths
  int64_t files = 0;   // entries counted, directories too
  int64_t newest = 0;  // Unix ms of the newest last-write time seen
  bool at_least = false;  // the folder's time ran out: bytes is a lower bound
  bool stopped = false;   // the run was stopped or its time is up: the figures are not kept
};

struct WalkLimits {
  base::Clock::time_point folder_deadline = base::Clock::time_point::max();
  std::optional<base::Clock::time_point> run_deadline;
  std::stop_token stop;
};

Measured MeasureFolder(const std::string& path, const std::vector<std::string>& skip, const WalkLimits& limits,
                       bool windows);

// Puts the calling thread into the system's background mode for the rest of its life.
void LowPriority();

// The long form of a Windows path ("\\?\C:\..." or "\\?\UNC\server\...").
std::string LongPath(const std::string& path);

namespace internal {

// One walk: its limits, the skip set, the ids already counted and the totals.
// The platform's Walk(path) lists each directory and calls Count for its entries.
class Walk {
 public:
  Walk(const std::vector<std::string>& skip, const WalkLimits& limits, bool windows);

  // Whether to stop now; asked before every directory.
  bool Over();
  bool Skipped(const std::string& dir_path) const;
  // A hard-linked file's id: false when it was counted already.
  bool FirstSight(uint64_t a, uint64_t b);
  void Count(int64_t allocated, int64_t write_ms) {
    ++result.files;
    result.bytes += allocated;
    if (write_ms > result.newest) result.newest = write_ms;
  }

  Measured result;
  const bool windows;

 private:
  struct IdHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& id) const { return id.first * 0x9E3779B97F4A7C15ull ^ id.second; }
  };
  std::set<std::string> skip_;
  WalkLimits limits_;
  uint64_t checks_ = 0;
  std::unordered_set<std::pair<uint64_t, uint64_t>, IdHash> seen_;
};

// The platform's walk of the folder's insides.
void WalkTree(Walk& walk, const std::string& path);

}  // namespace internal

}  // namespace quillmere::agents::disk

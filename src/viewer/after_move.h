#pragma once
// Judging a direct path after the link moved onto it: for 20 s its round
// trips, silences, frame rate and packet loss are held against what the
// relay gave just before the move; a worse path is abandoned and its
// network gets a strike. While still on the relay, the picture's frame rate
// is counted, the figure the direct path must later match.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/format.h"
#include "core/base/context.h"
#include "viewer/path_memory.h"

namespace quillmere::viewer {

class DirectPath;

// What a direct path tells of itself.
struct PathStats {
  base::Duration rtt{0};
  uint64_t sent = 0, recv = 0, packets = 0, lost = 0;
  bool v6 = false;
  std::string local, remote;  // candidate kinds
};

// The element at n/2 of a sorted copy (the upper middle for an even count); 0 for none.
base::Duration Median(std::vector<base::Duration> values);

// Frames a second on the relay, over the last 10 seconds that had frames.
class FrameRate {
 public:
  void Frame();
  void Second();
  // 0 while fewer than 3 busy seconds are known, else their median.
  double Fps();

 private:
  std::mutex mu_;
  int now_ = 0;
  std::deque<int> busy_;
};

// What the relay gave before the move; 0 when unknown.
struct RelayLook {
  base::Duration rtt{0};
  double fps = 0;
};

// The 20 s watch; each call gives a verdict (a reason to leave) or "".
// Only the first verdict is given.
class Watch {
 public:
  Watch(RelayLook relay, PathStats start, base::Clock::time_point heard);
  std::string Pong(base::Duration rtt);
  std::string Record(base::Clock::time_point now);
  void Frame();
  std::string Second(base::Clock::time_point now, const PathStats& stats);

 private:
  std::string StalledLocked(base::Clock::time_point now, bool mark);
  std::string TripLocked(std::string verdict);

  std::mutex mu_;
  const RelayLook relay_;
  const PathStats start_;
  std::vector<base::Duration> rtts_;
  base::Clock::time_point heard_;
  int frames_ = 0;
  int slow_run_ = 0;
  bool tripped_ = false;
};

// One move onto a direct path.
struct AfterMove {
  base::Clock::time_point at;
  uint64_t since = 0;  // the link's clock at the move: older pings do not count
  std::string key;
  std::shared_ptr<DirectPath> path;
  PathMemory* memory = nullptr;
  base::Duration watch_for = std::chrono::seconds(20);
  base::Duration lasted = std::chrono::minutes(2);

  std::mutex mu;
  std::shared_ptr<viewer::Watch> watch;
  bool cleared = false;
  bool gave_up = false;

  std::shared_ptr<viewer::Watch> Watching();
  std::string Pong(uint64_t sent, base::Duration rtt);
};

}  // namespace quillmere::viewer

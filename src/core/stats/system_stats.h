#pragma once
// The payloads of the statistics records between the host and a phone:
// STATS_WATCH turns the once-a-second SYSTEM_STATS on or off, and each
// SYSTEM_STATS is one sample with the link's own "stream" entry added.

#include <cstdint>
#include <span>
#include <string>

#include "core/base/json.h"

namespace quillmere::stats {

// STATS_WATCH: empty or a first byte other than 0 means on.
bool StatsWatchOn(std::span<const uint8_t> payload);

// What the host knows of one link's picture stream.
struct StreamFigures {
  bool on = false;           // this link is the watcher and an encoder runs
  std::string path;          // "relay", "p2p" or "direct"
  int latency_ms = 0;        // the phone's last reported latency
  int fps = 0;               // frames sent in the last second
  double megabits = 0;       // megabits sent in the last second
  int target_kbps = 0;       // the bit rate asked of the encoder
  int picture_w = 0, picture_h = 0;  // the last frame's size, 0 when unknown
  int screen_w = 0, screen_h = 0;
  bool hevc = false;
  double rtt_ms = 0;         // the host's smoothed round-trip estimate
};

// The "stream" object of one link's SYSTEM_STATS.
base::Json StreamInfo(const StreamFigures& f);

// The SYSTEM_STATS payload: the sample with "stream" set, keys in byte
// order, HTML-sensitive characters escaped; "{}" when it cannot be written.
std::string EncodeSystemStats(const base::Json& sample, const base::Json& stream);

}  // namespace quillmere::stats

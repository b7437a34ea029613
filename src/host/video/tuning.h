#pragma once
// How the software encoders are told to encode a live desktop, in one place:
// libx264 behind the Linux screens and Microsoft's H.264 encoder, the last
// rung of the Windows encoder ladder. A live picture wants the lowest time
// per picture at the stream's rate, never one held back for later: the
// chosen values come from encoding a moving and a still 1920×1080 desktop at
// 60 fps (qm_vscreen_bench's BM_Tuning), keeping a change only where the
// slowest pictures got faster at no loss of quality for the same bytes.

#include <string>

namespace quillmere::host::video {

struct SoftwareTuning {
  // libx264. "superfast" and "veryfast" give 2 to 3 dB more on a moving
  // desktop for the same bytes but take twice as long a picture, well past
  // a frame interval at 1080p.
  std::string preset = "ultrafast";
  // The slices of one picture in parallel; frame threads hold pictures
  // back, one a thread (55 ms a picture with four).
  bool sliced_threads = true;
  int rc_lookahead = 0;    // pictures held back to plan the rate
  int sync_lookahead = 0;  // pictures the look-ahead thread runs ahead
  // A column of intra blocks that moves across the pictures instead of
  // periodic key frames (a key frame asked for is still one). With a key
  // frame every 600 pictures it changes no percentile that matters.
  bool intra_refresh = false;

  // Microsoft's software encoder: 0 the fastest, 100 the best.
  int quality_vs_speed = 0;

  bool operator==(const SoftwareTuning&) const = default;
};

// What a live stream runs.
inline const SoftwareTuning kLiveTuning{};

// libx264's own words for the tuning, after its preset and the zerolatency
// tune: "sliced-threads=1:rc-lookahead=0:sync-lookahead=0".
std::string X264Params(const SoftwareTuning& t);

}  // namespace quillmere::host::video

#pragma once
// The arithmetic of the frame window, kept apart from the link so it can be
// checked on its own: the window's size, the round-trip estimate and the
// settler that nudges the pointer once the frames pause.

#include <optional>

#include "core/base/context.h"
#include "core/base/format.h"

namespace quillmere::host {

inline constexpr int kMinWindow = 4;
inline constexpr int kMaxWindow = 40;

// Frames allowed in flight: one and a half best round trips at the asked
// rate (0 or less counts as 60, a relay-limited link at most 60), plus two,
// within 4..40. A screen that does not report its pointer gets 4.
int FrameWindow(bool watched, double best_rtt_ms, int fps, bool relay_limited);

// The smoothed and the best round trip of frames, in milliseconds; 0 until the first sample.
struct RoundTrips {
  double rtt = 0;
  double best = 0;
  void Sample(double ms);
};

// One step of the pointer aside after a burst of frames, none for the frames the step causes.
class Settler {
 public:
  static constexpr base::Duration kQuiet = std::chrono::milliseconds(150);
  static constexpr base::Duration kRearm = std::chrono::milliseconds(300);

  // A frame went out.
  void Frame(base::Clock::time_point now);
  // When the timer fires, if it runs.
  std::optional<base::Clock::time_point> Due() const { return due_; }
  // The timer fired: true when the pointer is to step aside now.
  bool Fire(base::Clock::time_point now);

 private:
  std::optional<base::Clock::time_point> due_;
  bool armed_ = false;
  base::Clock::time_point stepped_{};
};

}  // namespace quillmere::host

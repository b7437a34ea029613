#pragma once
// The time a carrier's reader keeps its silence and rate limits by. The
// product reads the steady clock; a test gives a clock it moves by hand, so a
// limit passes when the test says and never because a loaded machine stalled.

#include <functional>

#include "core/base/context.h"

namespace quillmere::wire {

class ReadClock {
 public:
  virtual ~ReadClock() = default;
  virtual base::Clock::time_point Now() = 0;
  // Calls due once Now() has reached `at` (at once when it has), on the thread
  // that moves the clock; due only posts the work it stands for.
  virtual void At(base::Clock::time_point at, std::function<void()> due) = 0;
};

}  // namespace quillmere::wire

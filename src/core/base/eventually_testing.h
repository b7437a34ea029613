#pragma once
// What tests wait on when a thread of the code under test makes it true: the condition, checked until it holds or
// the wait is over.

#include <chrono>
#include <thread>

#include "core/base/context.h"

namespace quillmere::base {

// True as soon as done() is; false when it is not true yet at the end of the wait.
template <class Fn>
bool Eventually(Fn&& done, Duration within = std::chrono::seconds(3)) {
  const auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace quillmere::base

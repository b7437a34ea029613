/*
 * Drives the debouncer with its real timer and a one-slot queue as the consumer: a burst must give
 * a single signal no sooner than the delay.
 */
#include "features/apps/debounce.h"

#include <gtest/gtest.h>

namespace quillmere::apps {
namespace {

using namespace std::chrono_literals;

TEST(DebouncedTest, BurstGivesOneSignalAfterTheDelay) {
  base::Queue<char> signal(1);
  Debounced later(signal, 30ms);
  const auto start = base::Clock::now();
  for (int i = 0; i < 50; ++i) later.Later();
  ASSERT_TRUE(signal.Pop(base::Context::Background(), 5s));
  EXPECT_GE(base::Clock::now() - start, 30ms);
  // Nothing more comes of the burst.
  EXPECT_FALSE(signal.Pop(base::Context::Background(), 100ms));
}

TEST(DebouncedTest, EventAfterTheSignalSchedulesAnother) {
  base::Queue<char> signal(1);
  Debounced later(signal, 5ms);
  for (int round = 0; round < 3; ++round) {
    later.Later();
    // The flag is cleared before the push, so once this pop returns the next poke schedules
    // afresh.
    ASSERT_TRUE(signal.Pop(base::Context::Background(), 5s)) << round;
  }
}

}  // namespace
}  // namespace quillmere::apps

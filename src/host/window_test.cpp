#include "host/window.h"

#include <gtest/gtest.h>

namespace quillmere::host {
namespace {

using namespace std::chrono_literals;

TEST(FrameWindow, SizedFromTheBestRoundTrip) {
  struct Case {
    bool watched;
    double best_ms;
    int fps;
    bool relay;
    int want;
  } cases[] = {
      {true, 0, 60, false, 4},       // before any acknowledgement
      {true, 50, 60, false, 7},      // ceil(60 × 0.05 × 1.5) + 2
      {true, 50, 0, false, 7},       // no asked rate counts as 60
      {true, 500, 120, false, 40},   // 92 capped
      {true, 100, 120, true, 11},    // a relay link counts 60: ceil(9) + 2
      {true, 100, 120, false, 20},   // ceil(18) + 2
      {true, 1, 60, false, 4},       // never below 4
      {false, 500, 120, false, 4},   // a screen that does not report its pointer
      {true, 1e300, 120, false, 40}, // absurd round trips stay within the cap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FrameWindow(c.watched, c.best_ms, c.fps, c.relay), c.want)
        << c.best_ms << " ms at " << c.fps << (c.relay ? " relayed" : "");
  }
}

TEST(RoundTrips, FirstSampleSetsBothThenSmooths) {
  RoundTrips t;
  t.Sample(40);
  EXPECT_EQ(t.rtt, 40);
  EXPECT_EQ(t.best, 40);
  t.Sample(80);
  EXPECT_DOUBLE_EQ(t.rtt, 45);  // one eighth of the way
  EXPECT_EQ(t.best, 40);
  t.Sample(20);
  EXPECT_EQ(t.best, 20);
}

TEST(Settler, OneStepAfterABurstAndNoneForTheFramesItCauses) {
  Settler s;
  const auto t0 = base::Clock::now();
  EXPECT_FALSE(s.Due());
  for (int i = 0; i < 10; ++i) s.Frame(t0 + i * 16ms);
  ASSERT_TRUE(s.Due());
  EXPECT_EQ(*s.Due(), t0 + 9 * 16ms + 150ms);
  const auto step = *s.Due();
  EXPECT_TRUE(s.Fire(step));
  EXPECT_FALSE(s.Due());
  // The frame the step causes comes within 300 ms: it does not arm another step.
  s.Frame(step + 60ms);
  EXPECT_FALSE(s.Fire(step + 210ms));
  // A later burst does.
  s.Frame(step + 400ms);
  EXPECT_TRUE(s.Fire(step + 550ms));
}

}  // namespace
}  // namespace quillmere::host

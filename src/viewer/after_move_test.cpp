#include "viewer/after_move.h"

#include <gtest/gtest.h>

#include "viewer/upgrade.h"

namespace quillmere::viewer {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

base::Duration D(double ms) { return std::chrono::duration_cast<base::Duration>(Ms(ms)); }

TEST(AfterMove, RoundTripVerdicts) {
  struct Case {
    double relay;
    std::vector<double> direct;
    std::string verdict;
  } cases[] = {
      {30, {65, 65, 65}, ""},
      {30, {65.1, 65.1, 65.1}, "round trip 65 ms on direct against 30 ms on the relay"},
      {30, {90, 90}, ""},           // two pongs decide nothing
      {0, {500, 500, 500, 500}, ""},  // no relay figure: no verdict at all
  };
  for (const auto& c : cases) {
    Watch w({D(c.relay), 0}, {}, base::Clock::now());
    std::string got;
    for (double ms : c.direct) {
      if (auto v = w.Pong(D(ms)); !v.empty()) got = v;
    }
    EXPECT_EQ(got, c.verdict) << c.relay;
  }
}

TEST(AfterMove, OnlyPongsAfterTheMoveCount) {
  AfterMove a;
  a.since = 1000;
  a.watch = std::make_shared<Watch>(RelayLook{D(10), 0}, PathStats{}, base::Clock::now());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.Pong(999, D(500)), "");
  EXPECT_EQ(a.Pong(1000, D(500)), "");
  EXPECT_EQ(a.Pong(1000, D(500)), "");
  EXPECT_NE(a.Pong(1001, D(500)), "");
  EXPECT_EQ(a.Pong(1001, D(500)), "");  // one verdict only
}

TEST(AfterMove, Silence) {
  const auto t0 = base::Clock::now();
  Watch w({}, {}, t0);
  EXPECT_EQ(w.Record(t0 + 1900ms), "");
  EXPECT_EQ(w.Record(t0 + 1900ms + 2s), "nothing from the host for 2.0 s");
  Watch quiet({}, {}, t0);
  EXPECT_EQ(quiet.Second(t0 + 1s, {}), "");
  EXPECT_EQ(quiet.Second(t0 + 2500ms, {}), "nothing from the host for 2.5 s");
}

TEST(AfterMove, FrameRateVerdicts) {
  struct Case {
    double relay_fps;
    std::vector<int> frames;
    int verdict_at;  // the second that gives it, -1 for none
  } cases[] = {
      {30, {20, 20, 20, 20, 20}, 4},
      {30, {20, 20, 0, 20, 20, 20}, 5},  // an empty second neither counts nor resets
      {30, {20, 20, 25, 20, 20, 20}, -1},
      {8, {1, 1, 1, 1, 1, 1, 1}, -1},
  };
  for (const auto& c : cases) {
    auto t = base::Clock::now();
    Watch w({0ms, c.relay_fps}, {}, t);
    int at = -1;
    for (size_t s = 0; s < c.frames.size(); ++s) {
      for (int i = 0; i < c.frames[s]; ++i) w.Frame();
      t += 500ms;
      (void)w.Record(t);
      t += 500ms;
      if (auto v = w.Second(t, {}); !v.empty() && at < 0) {
        at = static_cast<int>(s);
        EXPECT_EQ(v, "20 frames a second on direct against 30 on the relay");
      }
    }
    EXPECT_EQ(at, c.verdict_at) << c.relay_fps << " " << c.frames.size();
  }
}

TEST(AfterMove, PacketLoss) {
  const auto t = base::Clock::now();
  PathStats start;
  start.packets = 1000;
  start.lost = 50;
  Watch w({}, start, t);
  PathStats now = start;
  now.packets += 99;
  now.lost += 10;
  EXPECT_EQ(w.Second(t + 1s, now), "");
  now = start;
  now.packets += 100;
  now.lost += 6;
  EXPECT_EQ(w.Second(t + 1500ms, now), "6.0% of packets lost");
}

TEST(AfterMove, RelayFrameRate) {
  FrameRate r;
  auto second = [&](int frames) {
    for (int i = 0; i < frames; ++i) r.Frame();
    r.Second();
  };
  second(30);
  second(0);
  second(28);
  EXPECT_EQ(r.Fps(), 0);  // two busy seconds
  second(10);
  EXPECT_EQ(r.Fps(), 28);
  for (int i = 0; i < 10; ++i) second(5);
  EXPECT_EQ(r.Fps(), 5);  // the last ten busy seconds only
}

TEST(AfterMove, MedianAndTheUpgradesComparison) {
  EXPECT_EQ(Median({}), base::Duration(0));
  EXPECT_EQ(Median({D(3), D(1), D(2), D(4)}), D(3));
  EXPECT_FALSE(SlowerThanRelay(D(60), D(40)));
  EXPECT_TRUE(SlowerThanRelay(D(60.1), D(40)));
}

}  // namespace
}  // namespace quillmere::viewer

#include "host/input/scroll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/event.h"

namespace quillmere::host::input {
namespace {

using namespace std::chrono_literals;
using base::Duration;

constexpr double kTickSeconds = 0.008333333;

// A clock the test moves by hand; tickers fire at their start plus whole intervals.
class FakeClock : public ScrollClock {
 public:
  Duration Now() override { return now_; }
  std::function<void()> Every(Duration interval, std::function<void()> fn) override {
    auto t = std::make_shared<Ticker>(Ticker{interval, now_ + interval, std::move(fn), true});
    tickers_.push_back(t);
    return [t] { t->live = false; };
  }
  void AdvanceTo(Duration until) {
    for (;;) {
      std::shared_ptr<Ticker> due;
      for (auto& t : tickers_) {
        if (t->live && t->next <= until && (!due || t->next < due->next)) due = t;
      }
      if (!due) break;
      now_ = due->next;
      due->next += due->interval;
      due->fn();
    }
    now_ = until;
  }
  int Live() const {
    int n = 0;
    for (auto& t : tickers_) n += t->live;
    return n;
  }

 private:
  struct Ticker {
    Duration interval, next;
    std::function<void()> fn;
    bool live;
  };
  Duration now_{};
  std::vector<std::shared_ptr<Ticker>> tickers_;
};

struct Out {
  double at_ms, dx, dy;
  bool end;
};

// One input of a script: a record, or the link's end.
struct In {
  double at_ms;
  int phase = 0, momentum = 0;
  float dx = 0, dy = 0;
  bool finish = false;
};
In Phase(double at, int phase, float dx = 0, float dy = 0) { return {at, phase, 0, dx, dy}; }
In Momentum(double at, int momentum, float dx = 0, float dy = 0) { return {at, 0, momentum, dx, dy}; }
In Finish(double at) { return {at, 0, 0, 0, 0, true}; }

struct Played {
  std::vector<Out> steps;
  int live_tickers = 0;
};

Played Play(const std::vector<In>& script, double until_ms) {
  auto owned = std::make_unique<FakeClock>();
  FakeClock* clock = owned.get();
  Played run;
  ScrollSmoother smoother(
      [&](double dx, double dy, bool end) {
        run.steps.push_back({std::chrono::duration<double, std::milli>(clock->Now()).count(), dx, dy, end});
      },
      std::move(owned));
  const auto at = [](double ms) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms)); };
  for (const In& in : script) {
    clock->AdvanceTo(at(in.at_ms));
    if (in.finish) {
      smoother.Finish();
    } else {
      smoother.Receive(uint8_t(in.phase), uint8_t(in.momentum), in.dx, in.dy);
    }
  }
  clock->AdvanceTo(at(until_ms));
  run.live_tickers = clock->Live();
  return run;
}

struct Summary {
  double dx = 0, dy = 0;
  int moves = 0, ends = 0;
  double last_move_ms = -1, last_end_ms = -1;
};
Summary Sum(const Played& run) {
  Summary s;
  for (const Out& o : run.steps) {
    if (o.end) {
      s.ends++;
      s.last_end_ms = o.at_ms;
    } else {
      s.dx += o.dx;
      s.dy += o.dy;
      s.moves++;
      s.last_move_ms = o.at_ms;
    }
  }
  return s;
}

TEST(ScrollSmootherTest, Scripts) {
  struct Case {
    std::string name;
    std::vector<In> script;
    double until_ms;
    std::vector<Out> first;  // the first steps exactly (times within a tick)
    double dx, dy;           // sum of the distance steps
    int ends;
    double end_after_move_ms;  // the end follows the last step by this much; -1: not checked
    double end_at_ms;          // ...or comes at this time; -1: not checked
  } cases[] = {
      {"plain record goes straight out", {Momentum(0, 0, 3, 4)}, 500, {{0, 3, 4, true}}, 0, 0, 1, -1, 0},
      {"one gesture record spread over ticks",
       {Phase(0, 1), Phase(0, 2, 0, 12), Phase(50, 3)},
       600,
       {{8.333, 0, 6.761665, false}, {16.667, 0, 3.372072, false}, {25, 0, 1.261251, false},
        {33.333, 0, 0.419328, false}},
       0, 12, 1, 160, -1},
      {"gesture sends exactly its sum, then one end",
       {Phase(0, 1), Phase(0, 2, 0, 10), Phase(16, 2, 0, 10), Phase(33, 2, 2, 10), Phase(50, 2, -1, 10),
        Phase(60, 3)},
       800, {}, 1, 40, 1, 160, -1},
      {"small fling starts no glide", {Momentum(0, 4, 10, 10)}, 500, {}, 0, 0, 0, -1, -1},
      {"fling is capped at 9000 and decays",
       {Momentum(0, 4, 20000, 0)},
       4000,
       {{8.333, 73.526568, 0, false}},
       -1, 0, 1, -1, -1},
      {"phase 3 alone does nothing", {Phase(0, 3)}, 500, {}, 0, 0, 0, -1, -1},
      {"momentum end stops a glide and ends 160 ms later",
       {Momentum(0, 4, 5000, 0), Momentum(100, 3)},
       1000, {}, -1, 0, 1, -1, 260},
      {"momentum during the drain is replayed afterwards",
       {Phase(0, 1), Phase(0, 2, 0, 10), Phase(1, 3), Momentum(2, 1, 0, 5), Momentum(3, 2, 0, 5),
        Momentum(4, 3)},
       1000, {}, 0, 20, 1, 160, -1},
      {"finish during a gesture sends the rest at once, then the end",
       {Phase(0, 1), Phase(0, 2, 0, 100), Finish(10), Finish(20)},
       500, {}, 0, 100, 1, 0, 10},
      {"new gesture during a drain sends the remainder and drops the fling",
       {Phase(0, 1), Phase(0, 2, 0, 100), Phase(1, 3), Momentum(2, 4, 0, 5000), Phase(20, 1), Phase(30, 3)},
       1000, {}, 0, 100, 1, -1, 205},  // ticks from 30 ms; the end is due 160 ms after the first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Played run = Play(c.script, c.until_ms);
    ASSERT_GE(run.steps.size(), c.first.size());
    for (size_t i = 0; i < c.first.size(); i++) {
      EXPECT_NEAR(run.steps[i].at_ms, c.first[i].at_ms, 0.01) << i;
      EXPECT_NEAR(run.steps[i].dx, c.first[i].dx, 1e-5) << i;
      EXPECT_NEAR(run.steps[i].dy, c.first[i].dy, 1e-5) << i;
      EXPECT_EQ(run.steps[i].end, c.first[i].end) << i;
    }
    const Summary s = Sum(run);
    if (c.dx >= 0) {
      EXPECT_NEAR(s.dx, c.dx, 1e-9);
    }
    EXPECT_NEAR(s.dy, c.dy, 1e-9);
    EXPECT_EQ(s.ends, c.ends);
    if (c.ends > 0 && !run.steps.empty()) {
      EXPECT_TRUE(run.steps.back().end) << "the end comes last";
    }
    if (c.end_after_move_ms >= 0) {
      EXPECT_NEAR(s.last_end_ms - s.last_move_ms, c.end_after_move_ms, 8.4);
    }
    if (c.end_at_ms >= 0) {
      EXPECT_NEAR(s.last_end_ms, c.end_at_ms, 8.4);
    }
    EXPECT_EQ(run.live_tickers, 0) << "no ticker runs once all is sent";
  }
}

TEST(ScrollSmootherTest, GlideDecaysUntilBelowFloor) {
  const Played run = Play({Momentum(0, 4, 20000, 0)}, 4000);
  const Summary s = Sum(run);
  // 9000 units a second decaying with 0.42 s falls below 25 after 296 ticks.
  EXPECT_EQ(s.moves, 296);
  const double decay = std::exp(-kTickSeconds / 0.42);
  for (size_t i = 1; i < size_t(s.moves); i++) EXPECT_NEAR(run.steps[i].dx / run.steps[i - 1].dx, decay, 1e-9);
  EXPECT_NEAR(s.last_end_ms - s.last_move_ms, 160 + kTickSeconds * 1000, 8.4);
}

TEST(ScrollSmootherTest, HeldFlingGlidesOnlyAfterTheGesture) {
  const Played run = Play({Phase(0, 1), Phase(0, 2, 0, 20), Phase(5, 3), Momentum(6, 4, 0, 3000)}, 3000);
  double sum = 0;
  size_t i = 0;
  for (; i < run.steps.size() && std::fabs(sum - 20) > 1e-9; i++) sum += run.steps[i].dy;
  ASSERT_NEAR(sum, 20, 1e-9) << "the gesture's distance comes first, whole";
  ASSERT_LT(i, run.steps.size());
  EXPECT_NEAR(run.steps[i].dy, 3000 * std::exp(-kTickSeconds / 0.42) * kTickSeconds, 1e-6);
  EXPECT_EQ(Sum(run).ends, 1);
}

TEST(ScrollSmootherTest, LongGapSpreadsOverTheWidestWindow) {
  // A gap of 1 s counts as 0.25 s, which takes the window and the smoothing
  // to their limit of 0.06 s: the second record starts slowly.
  const Played run = Play({Phase(0, 1), Phase(0, 2, 0, 60), Phase(1000, 2, 0, 60), Phase(1100, 3)}, 1500);
  const auto after = std::find_if(run.steps.begin(), run.steps.end(), [](const Out& o) { return o.at_ms > 1000; });
  ASSERT_NE(after, run.steps.end());
  EXPECT_NEAR(after->at_ms, 1008.333, 0.01);
  EXPECT_NEAR(after->dy, 0.140131, 1e-5);
  EXPECT_NEAR(Sum(run).dy, 120, 1e-9);
  EXPECT_EQ(Sum(run).ends, 1);
}

TEST(ScrollSmootherTest, RealClockTicksAndStops) {
  // The real ticker delivers steps on its own thread and ends the scroll.
  std::mutex mu;
  double sum = 0;
  base::Event ended;
  {
    ScrollSmoother smoother([&](double, double dy, bool end) {
      std::lock_guard lock(mu);
      sum += dy;
      if (end) ended.Set();
    });
    smoother.Receive(1, 0, 0, 0);
    smoother.Receive(2, 0, 0, 30);
    smoother.Receive(3, 0, 0, 0);
    ASSERT_TRUE(ended.WaitFor(base::Context::Background(), 5s));
  }
  std::lock_guard lock(mu);
  EXPECT_NEAR(sum, 30, 1e-9);
}

}  // namespace
}  // namespace quillmere::host::input

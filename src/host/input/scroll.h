#pragma once
// Scroll smoothing: the phone's uneven SCROLL records become an even stream of
// small steps at 120 a second whose sum is what the phone sent, and a fling
// becomes a decaying glide. One smoother per link; it knows no platform.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/format.h"
#include "core/base/loop.h"

namespace quillmere::host::input {

// One step of distance in the phone's units (end false), or the end of a
// scroll (end true; the smoother's own end steps carry no distance).
using ScrollOut = std::function<void(double dx, double dy, bool end)>;

// Time for the smoother: how long since the clock started, and a periodic
// ticker. The stop function only signals, never waits, so it may be called
// while a tick is waiting for the smoother's lock.
class ScrollClock {
 public:
  virtual ~ScrollClock() = default;
  virtual base::Duration Now() = 0;
  virtual std::function<void()> Every(base::Duration interval, std::function<void()> fn) = 0;
};

// The monotonic clock with tickers as timers on the loop; a tick that is
// running when the clock is destroyed is waited for. Ticks missed while a
// function runs are skipped.
std::unique_ptr<ScrollClock> NewRealScrollClock(base::Loop& loop = base::Loop::Shared());

class ScrollSmoother {
 public:
  explicit ScrollSmoother(ScrollOut out);
  ScrollSmoother(ScrollOut out, std::unique_ptr<ScrollClock> clock);
  ~ScrollSmoother();
  ScrollSmoother(const ScrollSmoother&) = delete;
  ScrollSmoother& operator=(const ScrollSmoother&) = delete;

  // One phone scroll record. phase 1 began, 2 moved, 3 lifted; otherwise
  // momentum 1 and 2 carry momentum distances, 3 ends them, 4 is a fling
  // velocity in units per second, and anything else is a plain scroll
  // passed straight out.
  void Receive(uint8_t phase, uint8_t momentum, float dx, float dy);
  // The link is ending: sends what is left and the end, stops the ticker.
  void Finish();

 private:
  struct Vec {
    double x = 0, y = 0;
  };
  struct Segment {
    Vec left, rate;
  };
  struct PendingMomentum {
    Vec d;
    int records = 0;
  };
  enum Stage { kIdle, kGesture, kGestureEnded, kMomentum, kMomentumEnded, kGlide };

  double Seconds(base::Duration d) const;
  void Begin();
  void Settle();
  void Move(double dx, double dy);
  void CloseLater();
  void Add(double dx, double dy);
  void Spread(double dx, double dy, double window);
  void Run();
  void Tick(uint64_t generation);
  void Step();
  void FinishRun();
  bool StartGlide(double vx, double vy);
  void StopGlide();
  void StopTimer();

  std::mutex mu_;
  ScrollOut out_;
  Stage stage_ = kIdle;
  std::vector<Segment> segments_;
  Vec backlog_, speed1_, speed2_, glide_;
  std::optional<Vec> fling_after_end_;
  std::optional<PendingMomentum> momentum_after_end_;
  bool momentum_ended_after_end_ = false;
  bool open_ = false;
  bool closing_ = false;
  base::Duration finish_at_{};
  std::function<void()> stop_ticks_;
  uint64_t ticker_ = 0;
  base::Duration last_tick_{};
  bool arrived_ = false;
  base::Duration last_arrival_{};
  double gap_mean_;
  double gap_dev_ = 0;
  double window_;
  double smoothing_;
  // Last, so it is destroyed first: its ticker thread calls back into the
  // members above.
  std::unique_ptr<ScrollClock> clock_;
};

}  // namespace quillmere::host::input

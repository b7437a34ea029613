#include "host/input/scroll.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quillmere::host::input {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kTick = std::chrono::nanoseconds(8'333'333);  // 120 a second
constexpr double kFirstGap = 0.008333333;
constexpr double kFirstSmoothing = 0.006;
constexpr double kGapCap = 0.25;
constexpr double kWindowMin = 0.008333333, kWindowMax = 0.06;
constexpr double kSmoothingMin = 0.006, kSmoothingMax = 0.06;
constexpr double kDeviationFactor = 1.2;
constexpr double kStepMin = 0.001, kStepMax = 0.05;
constexpr double kDrainFraction = 0.5;
constexpr double kDrained = 1;
constexpr double kUsedUp = 1e-9;
constexpr double kIdleBacklog = 1e-6;
constexpr double kGlideDecay = 0.42;
constexpr double kGlideFloor = 25;
constexpr double kGlideCap = 9000;
constexpr base::Duration kEndDelay = 160ms;
constexpr double kReplayMax = 0.12;

double Manhattan(double x, double y) { return std::fabs(x) + std::fabs(y); }

// The part of left that a move of at most |limit| allows, keeping left's sign.
double Take(double left, double limit) {
  const double most = std::fabs(limit);
  return left >= 0 ? std::min(left, most) : std::max(left, -most);
}

// Tickers are timers on a strand of the loop. A stop only signals; the
// clock's end waits for a tick that is running, so nothing a tick calls into
// goes while it runs.
class RealClock : public ScrollClock {
 public:
  explicit RealClock(base::Loop& loop) : shared_(std::make_shared<Shared>(loop)) {}
  ~RealClock() override {
    std::unique_lock lock(shared_->mu);
    shared_->shut = true;
    shared_->cv.wait(lock, [&] { return shared_->running == 0; });
  }
  base::Duration Now() override { return std::chrono::steady_clock::now() - start_; }
  std::function<void()> Every(base::Duration interval, std::function<void()> fn) override {
    auto t = std::make_shared<Ticker>(shared_, interval, std::move(fn));
    boost::asio::post(shared_->strand, [t] { t->Arm(std::chrono::steady_clock::now()); });
    return [t] {
      t->stopped.store(true);
      boost::asio::post(t->shared->strand, [t] { t->timer.cancel(); });
    };
  }

 private:
  struct Shared {
    explicit Shared(base::Loop& loop) : strand(loop.NewStrand()) {}
    base::Loop::Strand strand;
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    bool shut = false;
  };
  struct Ticker : std::enable_shared_from_this<Ticker> {
    Ticker(std::shared_ptr<Shared> s, base::Duration every, std::function<void()> f)
        : shared(std::move(s)), timer(shared->strand), interval(every), fn(std::move(f)) {}
    void Arm(std::chrono::steady_clock::time_point after) {
      next = after + interval;
      const auto now = std::chrono::steady_clock::now();
      if (next <= now) next = now + interval;  // skip the ticks missed meanwhile
      timer.expires_at(next);
      timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->stopped.load()) return;
        {
          std::lock_guard lock(self->shared->mu);
          if (self->shared->shut) return;
          ++self->shared->running;
        }
        self->fn();
        {
          std::lock_guard lock(self->shared->mu);
          --self->shared->running;
        }
        self->shared->cv.notify_all();
        if (!self->stopped.load()) self->Arm(self->next);
      });
    }
    std::shared_ptr<Shared> shared;
    boost::asio::steady_timer timer;
    base::Duration interval;
    std::function<void()> fn;
    std::chrono::steady_clock::time_point next{};
    std::atomic<bool> stopped{false};
  };

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<ScrollClock> NewRealScrollClock(base::Loop& loop) { return std::make_unique<RealClock>(loop); }

ScrollSmoother::ScrollSmoother(ScrollOut out) : ScrollSmoother(std::move(out), NewRealScrollClock()) {}

ScrollSmoother::ScrollSmoother(ScrollOut out, std::unique_ptr<ScrollClock> clock)
    : out_(std::move(out)),
      gap_mean_(kFirstGap),
      window_(kFirstGap),
      smoothing_(kFirstSmoothing),
      clock_(std::move(clock)) {}

ScrollSmoother::~ScrollSmoother() {
  // Joins the ticker before the state it calls into goes away.
  clock_.reset();
}

double ScrollSmoother::Seconds(base::Duration d) const { return std::chrono::duration<double>(d).count(); }

void ScrollSmoother::Receive(uint8_t phase, uint8_t momentum, float fdx, float fdy) {
  std::lock_guard lock(mu_);
  const double dx = fdx, dy = fdy;
  switch (phase) {
    case 1:
      Begin();
      return;
    case 2:
      if (stage_ != kGesture) Begin();
      Add(dx, dy);
      return;
    case 3:
      if (stage_ == kGesture) {
        stage_ = kGestureEnded;
        Run();
      }
      return;
    default:
      break;
  }
  switch (momentum) {
    case 1:
    case 2:
      if (stage_ == kGestureEnded) {
        // The gesture is still being sent: keep the momentum for afterwards.
        if (!momentum_after_end_) momentum_after_end_.emplace();
        momentum_after_end_->d.x += dx;
        momentum_after_end_->d.y += dy;
        momentum_after_end_->records++;
        return;
      }
      if (stage_ != kMomentum) {
        Settle();
        stage_ = kMomentum;
      }
      Add(dx, dy);
      return;
    case 3:
      if (stage_ == kGlide) {
        StopGlide();
      } else if (stage_ == kMomentum) {
        stage_ = kMomentumEnded;
        Run();
      } else if (stage_ == kGestureEnded && momentum_after_end_) {
        momentum_ended_after_end_ = true;
      }
      return;
    case 4:
      if (stage_ == kGesture || stage_ == kGestureEnded) {
        fling_after_end_ = Vec{dx, dy};
        return;
      }
      Settle();
      StartGlide(dx, dy);
      return;
    default:
      out_(dx, dy, true);
      open_ = false;
      closing_ = false;
      return;
  }
}

void ScrollSmoother::Finish() {
  std::lock_guard lock(mu_);
  Settle();
  if (open_) out_(0, 0, true);
  open_ = false;
  closing_ = false;
  StopTimer();
}

void ScrollSmoother::Begin() {
  Settle();
  closing_ = false;
  stage_ = kGesture;
}

void ScrollSmoother::Settle() {
  if (stage_ >= kGesture && stage_ <= kMomentumEnded) Move(backlog_.x, backlog_.y);
  segments_.clear();
  backlog_ = speed1_ = speed2_ = glide_ = Vec{};
  fling_after_end_.reset();
  momentum_after_end_.reset();
  momentum_ended_after_end_ = false;
  arrived_ = false;
  stage_ = kIdle;
}

void ScrollSmoother::Move(double dx, double dy) {
  if (dx == 0 && dy == 0) return;
  out_(dx, dy, false);
  open_ = true;
  closing_ = false;
}

void ScrollSmoother::CloseLater() {
  if (!open_) return;
  closing_ = true;
  finish_at_ = clock_->Now() + kEndDelay;
  Run();
}

void ScrollSmoother::Add(double dx, double dy) {
  const base::Duration now = clock_->Now();
  if (arrived_) {
    const double gap = std::min(Seconds(now - last_arrival_), kGapCap);
    const double dev = std::fabs(gap - gap_mean_);
    // The deviation rises fast and falls slowly.
    gap_dev_ += (dev > gap_dev_ ? 0.5 : 0.1) * (dev - gap_dev_);
    gap_mean_ += 0.2 * (gap - gap_mean_);
    window_ = std::clamp(gap_mean_ + gap_dev_, kWindowMin, kWindowMax);
    smoothing_ = std::clamp(kDeviationFactor * gap_dev_, kSmoothingMin, kSmoothingMax);
  }
  arrived_ = true;
  last_arrival_ = now;
  Spread(dx, dy, window_);
}

void ScrollSmoother::Spread(double dx, double dy, double window) {
  window = std::max(window, 1e-9);  // a replay of records that came at once still has a rate
  segments_.push_back({{dx, dy}, {dx / window, dy / window}});
  backlog_.x += dx;
  backlog_.y += dy;
  Run();
}

void ScrollSmoother::Run() {
  if (stop_ticks_) return;
  last_tick_ = clock_->Now();
  const uint64_t generation = ++ticker_;
  stop_ticks_ = clock_->Every(kTick, [this, generation] { Tick(generation); });
}

void ScrollSmoother::Tick(uint64_t generation) {
  std::lock_guard lock(mu_);
  // A tick of a ticker stopped meanwhile finds itself old and does nothing.
  if (generation == ticker_ && stop_ticks_) Step();
}

void ScrollSmoother::Step() {
  const base::Duration now = clock_->Now();
  const double dt = std::clamp(Seconds(now - last_tick_), kStepMin, kStepMax);
  last_tick_ = now;

  bool spreading = false;
  bool draining = false;
  switch (stage_) {
    case kIdle:
      if (closing_ && now >= finish_at_) {
        out_(0, 0, true);
        open_ = false;
        closing_ = false;
      }
      break;
    case kGesture:
    case kMomentum:
      spreading = true;
      break;
    case kGestureEnded:
    case kMomentumEnded:
      spreading = true;
      draining = segments_.empty();
      break;
    case kGlide: {
      const double decay = std::exp(-dt / kGlideDecay);
      glide_.x *= decay;
      glide_.y *= decay;
      if (std::hypot(glide_.x, glide_.y) < kGlideFloor) {
        StopGlide();
      } else {
        Move(glide_.x * dt, glide_.y * dt);
      }
      break;
    }
  }

  if (spreading) {
    if (draining && Manhattan(backlog_.x, backlog_.y) < kDrained) {
      FinishRun();
    } else {
      Vec total;
      std::vector<Segment> kept;
      kept.reserve(segments_.size());
      for (Segment s : segments_) {
        const double tx = Take(s.left.x, s.rate.x * dt);
        const double ty = Take(s.left.y, s.rate.y * dt);
        s.left.x -= tx;
        s.left.y -= ty;
        total.x += tx;
        total.y += ty;
        if (Manhattan(s.left.x, s.left.y) > kUsedUp) kept.push_back(s);
      }
      segments_ = std::move(kept);

      // Two stages of smoothing follow the arrival rate without its jitter.
      const double k = 1 - std::exp(-dt / smoothing_);
      speed1_.x += (total.x / dt - speed1_.x) * k;
      speed1_.y += (total.y / dt - speed1_.y) * k;
      speed2_.x += (speed1_.x - speed2_.x) * k;
      speed2_.y += (speed1_.y - speed2_.y) * k;

      // Never more than was received; once the input is spent, half of the rest each step.
      const Vec limit = draining ? Vec{backlog_.x * kDrainFraction, backlog_.y * kDrainFraction}
                                 : Vec{speed2_.x * dt, speed2_.y * dt};
      const double sx = Take(backlog_.x, limit.x);
      const double sy = Take(backlog_.y, limit.y);
      backlog_.x -= sx;
      backlog_.y -= sy;
      Move(sx, sy);
    }
  }

  const bool idle = stage_ == kIdle && !closing_;
  const bool waiting = (stage_ == kGesture || stage_ == kMomentum) && segments_.empty() &&
                       Manhattan(backlog_.x, backlog_.y) < kIdleBacklog;
  if (idle || waiting) StopTimer();
}

void ScrollSmoother::FinishRun() {
  const std::optional<Vec> fling = fling_after_end_;
  const std::optional<PendingMomentum> momentum = momentum_after_end_;
  const bool momentum_ended = momentum_ended_after_end_;
  const double gap_mean = gap_mean_;
  Settle();
  if (fling && StartGlide(fling->x, fling->y)) return;  // a glide drops held momentum
  if (momentum) {
    stage_ = momentum_ended ? kMomentumEnded : kMomentum;
    Spread(momentum->d.x, momentum->d.y, std::min(gap_mean * momentum->records, kReplayMax));
    return;
  }
  CloseLater();
}

bool ScrollSmoother::StartGlide(double vx, double vy) {
  if (std::hypot(vx, vy) < kGlideFloor) {
    CloseLater();
    return false;
  }
  glide_ = Vec{std::clamp(vx, -kGlideCap, kGlideCap), std::clamp(vy, -kGlideCap, kGlideCap)};
  stage_ = kGlide;
  Run();
  return true;
}

void ScrollSmoother::StopGlide() {
  glide_ = Vec{};
  stage_ = kIdle;
  CloseLater();
}

void ScrollSmoother::StopTimer() {
  if (!stop_ticks_) return;
  // Only signals: a tick waiting for the lock meanwhile finds itself stopped.
  auto stop = std::move(stop_ticks_);
  stop_ticks_ = nullptr;
  stop();
}

}  // namespace quillmere::host::input

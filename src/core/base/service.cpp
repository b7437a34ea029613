#include "core/base/service.h"

#include <semaphore>

// Every task of a service ends through its stop token; see the top CMakeLists.txt.
#if defined(_WIN32) && defined(__GLIBCXX__) && !_GLIBCXX_USE_POSIX_SEMAPHORE
#error "on Windows libstdc++ must use the POSIX semaphore: its own loses wake-ups there"
#endif

namespace quillmere::base {

Service::Service(Loop& loop) : strand_(loop.NewStrand()) {}

bool Service::Spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  tasks_.Spawn([fn = std::move(fn), stop = ctx_.token()] { fn(stop); });
  return true;
}

void Service::Work(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  work_.push_back(std::move(fn));
  if (working_) return;
  working_ = true;
  tasks_.Spawn([this] { Worker(); });
}

void Service::Worker() {
  const std::stop_token stop = ctx_.token();
  for (;;) {
    std::function<void(std::stop_token)> fn;
    {
      std::lock_guard lock(mu_);
      if (work_.empty() || stop.stop_requested()) {
        work_.clear();
        working_ = false;
        return;
      }
      fn = std::move(work_.front());
      work_.pop_front();
    }
    fn(stop);
  }
}

void Service::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // The strand first: what the tasks post as they stop finds it ended.
  life_.End();
  ctx_.Cancel();
  tasks_.Wait();
}

bool Service::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

Timer::Timer(Service& service)
    : service_(service), strand_(service.strand()), state_(std::make_shared<State>(strand_)) {
  // A pending wait would hold its handler until it expires; Stop lets it go at once.
  std::weak_ptr<State> weak = state_;
  service_.life().OnEnd(state_, [strand = strand_, weak] {
    boost::asio::post(strand, [weak] {
      if (auto s = weak.lock()) s->timer.cancel();
    });
  });
}

Timer::~Timer() {
  // Through the strand, as every other touch of the Asio timer.
  boost::asio::post(strand_, [s = state_] { s->timer.cancel(); });
}

void Timer::Arm(Duration d, std::function<void()> fn) {
  ArmAt(Clock::now() + std::chrono::duration_cast<Clock::duration>(d), std::move(fn));
}

void Timer::ArmAt(Clock::time_point at, std::function<void()> fn) {
  State& s = *state_;
  const uint64_t arming = ++s.armed_as;
  s.armed = true;
  s.at = at;
  s.timer.expires_at(at);
  s.timer.async_wait(service_.life().Guard(
      [weak = std::weak_ptr<State>(state_), arming, fn = std::move(fn)](const boost::system::error_code&) {
        auto s = weak.lock();
        if (!s || s->armed_as != arming || !s->armed) return;
        s->armed = false;
        fn();
      }));
}

void Timer::ArmWork(Duration d, std::function<void(std::stop_token)> fn) {
  service_.Post([this, d, fn = std::move(fn)]() mutable {
    Arm(d, [this, fn = std::move(fn)] { service_.Work(fn); });
  });
}

void Timer::CancelWork() {
  service_.Post([this] { Cancel(); });
}

void Timer::Cancel() {
  ++state_->armed_as;
  state_->armed = false;
  state_->timer.cancel();
}

}  // namespace quillmere::base

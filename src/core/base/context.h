#pragma once
// Cancellation and deadlines, the one way every background task is told to stop.
//
// A Context is a cheap handle on shared state: a stop source and an optional
// deadline. A child stops when its parent stops; its deadline is never later
// than its parent's. Waiting code wakes on either.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/base/error.h"
#include "core/base/format.h"

namespace quillmere::base {

using Clock = std::chrono::steady_clock;

// The failures a stopped context reports.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // A context that is never done by itself.
  static Context Background();

  Context Child() const;
  Context WithTimeout(Duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  // Stops this context and its children; later calls do nothing.
  void Cancel() const;
  bool Done() const;
  // Nothing while running; ErrCanceled or ErrDeadlineExceeded once done.
  Status Err() const;
  std::stop_token token() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for d; false when the context was done first.
  bool SleepFor(Duration d) const;
  // Waits on cv under lock until pred holds (true), or the context is done or
  // the timeout passes (false, pred still checked once more).
  template <class Pred>
  bool WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
               Duration timeout, Pred pred) const;
  template <class Pred>
  bool Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    return WaitFor(cv, lock, Duration::max(), pred);
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Clock::time_point Until(Duration timeout) const;
  std::shared_ptr<State> state_;
};

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's source alive for the callback
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_parent_stop;
};

template <class Pred>
bool Context::WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                      Duration timeout, Pred pred) const {
  const Clock::time_point until = Until(timeout);
  std::stop_token token = state_->source.get_token();
  if (until == Clock::time_point::max()) return cv.wait(lock, token, pred);
  return cv.wait_until(lock, token, until, pred);
}

}  // namespace quillmere::base

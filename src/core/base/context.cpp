#include "core/base/context.h"

#include <functional>
#include <thread>

namespace quillmere::base {

const Error& ErrCanceled() {
  static const Error& e = *new Error(Error::Sentinel("context canceled"));
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error& e = *new Error(Error::Sentinel("context deadline exceeded"));
  return e;
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::Child() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  child->parent = state_;
  std::weak_ptr<State> weak = child;
  child->on_parent_stop = std::make_unique<std::stop_callback<std::function<void()>>>(
      state_->source.get_token(), std::function<void()>([weak] {
        if (auto c = weak.lock()) c->source.request_stop();
      }));
  return Context(std::move(child));
}

Context Context::WithTimeout(Duration timeout) const {
  return WithDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = Child();
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

void Context::Cancel() const { state_->source.request_stop(); }

bool Context::Done() const {
  return state_->source.stop_requested() || (state_->deadline && Clock::now() >= *state_->deadline);
}

Status Context::Err() const {
  if (state_->deadline && Clock::now() >= *state_->deadline) return Fail(ErrDeadlineExceeded());
  if (state_->source.stop_requested()) return Fail(ErrCanceled());
  return Ok();
}

std::stop_token Context::token() const { return state_->source.get_token(); }

std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }

Clock::time_point Context::Until(Duration timeout) const {
  Clock::time_point until = Clock::time_point::max();
  if (timeout != Duration::max()) {
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    until = std::chrono::duration_cast<Clock::duration>(timeout) < room
                ? now + std::chrono::duration_cast<Clock::duration>(timeout)
                : Clock::time_point::max();
  }
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  return until;
}

bool Context::SleepFor(Duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  WaitFor(cv, lock, d, [] { return false; });
  return !Done();
}

}  // namespace quillmere::base

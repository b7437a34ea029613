#pragma once
// A one-shot signal: set once, seen by every waiter then and later.

#include <condition_variable>
#include <mutex>

#include "core/base/context.h"

namespace quillmere::base {

class Event {
 public:
  // Sets the signal; true for the call that set it first.
  bool Set() {
    {
      std::lock_guard lock(mu_);
      if (set_) return false;
      set_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  // True once set; false when ctx was done or the timeout passed first.
  bool WaitFor(const Context& ctx, Duration timeout = Duration::max()) const {
    std::unique_lock lock(mu_);
    return ctx.WaitFor(cv_, lock, timeout, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool set_ = false;
};

}  // namespace quillmere::base

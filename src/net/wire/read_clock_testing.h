#pragma once
// A reader's clock that stands still until the test moves it.

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "net/wire/read_clock.h"

namespace quillmere::wire {

class ManualReadClock final : public ReadClock {
 public:
  base::Clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void At(base::Clock::time_point at, std::function<void()> due) override {
    {
      std::lock_guard lock(mu_);
      if (at > now_) {
        waiting_.emplace(at, std::move(due));
        return;
      }
    }
    due();
  }

  // Moves the clock on by d and calls what came due, earliest first.
  void Advance(base::Duration d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      const auto end = waiting_.upper_bound(now_);
      for (auto it = waiting_.begin(); it != end; ++it) due.push_back(std::move(it->second));
      waiting_.erase(waiting_.begin(), end);
    }
    for (auto& fn : due) fn();
  }

 private:
  std::mutex mu_;
  // Far from the steady clock's epoch, so that a time less a limit is still a time.
  base::Clock::time_point now_ = base::Clock::time_point(std::chrono::hours(24));
  std::multimap<base::Clock::time_point, std::function<void()>> waiting_;
};

}  // namespace quillmere::wire

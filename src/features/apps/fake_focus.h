#pragma once
// For tests: a focus source whose window in front the test sets.

#include <mutex>
#include <optional>

#include "features/apps/focus.h"

namespace quillmere::apps {

class FakeFocus : public FocusSource {
 public:
  // In front from the start, with no change to tell.
  explicit FakeFocus(apps::Focus focus = {}) : focus_(std::move(focus)) {}

  base::Result<apps::Focus> Now() override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (failure_) return base::Fail(*failure_);
    return focus_;
  }
  base::Queue<char>& Changes() override { return changes_; }

  // Sets the window in front and says it changed.
  void Set(apps::Focus focus) {
    {
      std::lock_guard lock(mu_);
      focus_ = std::move(focus);
    }
    changes_.Push(0);
  }
  // While set, every read fails with it.
  void SetFailure(std::optional<base::Error> failure) {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  apps::Focus focus_;
  std::optional<base::Error> failure_;
  int reads_ = 0;
  base::Queue<char> changes_{1};
};

}  // namespace quillmere::apps

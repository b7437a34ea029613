#pragma once
// For tests: a focus source whose window in front the test sets.

#include <mutex>

#include "agents/focus.h"

namespace quillmere::agents {

class FakeFocus : public FocusSource {
 public:
  FocusReading Focus() override {
    std::lock_guard lock(mu_);
    ++reads_;
    return {focus_, failure_ ? base::Status(base::Fail(*failure_)) : base::Ok()};
  }
  base::Queue<char>& FocusChanges() override { return changes_; }

  // Sets the window in front and says it changed.
  void Set(DesktopFocus focus) {
    {
      std::lock_guard lock(mu_);
      focus_ = std::move(focus);
    }
    changes_.Push(0);
  }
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
  DesktopFocus focus_;
  std::optional<base::Error> failure_;
  int reads_ = 0;
  base::Queue<char> changes_{1};
};

}  // namespace quillmere::agents

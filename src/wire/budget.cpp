#include "wire/budget.h"

namespace quillmere::wire {

bool FrameBudget::Take(int64_t n, std::function<void()> freed) {
  std::lock_guard lock(mu_);
  if (n <= left_ - taken_ || taken_ == 0) {
    taken_ += n;
    return true;
  }
  waiting_.push_back(std::move(freed));
  return false;
}

void FrameBudget::Give(int64_t n) {
  std::deque<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    taken_ -= n;
    wake.swap(waiting_);
  }
  // Every waiter tries again; those that still do not fit queue once more.
  for (auto& fn : wake) fn();
}

int64_t FrameBudget::Taken() {
  std::lock_guard lock(mu_);
  return taken_;
}

}  // namespace quillmere::wire

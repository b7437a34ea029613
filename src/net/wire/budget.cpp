#include "net/wire/budget.h"

namespace quillmere::wire {

bool FrameBudget::Take(const std::string& owner, int64_t n, std::function<void()> freed) {
  if (n <= kSmallFrame) return true;
  std::lock_guard lock(mu_);
  auto it = owners_.find(owner);
  const int64_t held = it == owners_.end() ? 0 : it->second;
  const bool within_share = held == 0 || held + n <= left_ / 2;
  const bool within_all = taken_ == 0 || n <= left_ - taken_;
  if (within_share && within_all) {
    taken_ += n;
    owners_[owner] += n;
    return true;
  }
  waiting_.push_back(std::move(freed));
  return false;
}

void FrameBudget::Give(const std::string& owner, int64_t n) {
  if (n <= kSmallFrame) return;
  std::deque<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    taken_ -= n;
    if (auto it = owners_.find(owner); it != owners_.end() && (it->second -= n) <= 0) owners_.erase(it);
    wake.swap(waiting_);
  }
  // Every waiter tries again; those that still do not fit queue once more.
  for (auto& fn : wake) fn();
}

int64_t FrameBudget::Taken() {
  std::lock_guard lock(mu_);
  return taken_;
}

int64_t FrameBudget::Taken(const std::string& owner) {
  std::lock_guard lock(mu_);
  auto it = owners_.find(owner);
  return it == owners_.end() ? 0 : it->second;
}

}  // namespace quillmere::wire

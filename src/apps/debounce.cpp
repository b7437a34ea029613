#include "apps/debounce.h"

namespace quillmere::apps {

Debounced::Debounced(base::Queue<char>& signal, base::Duration delay) : signal_(signal), delay_(delay) {
  timer_ = std::thread([this] { Run(); });
}

Debounced::~Debounced() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  timer_.join();
}

void Debounced::Later() {
  {
    std::lock_guard lock(mu_);
    if (due_) return;
    due_ = base::Clock::now() + delay_;
  }
  cv_.notify_all();
}

void Debounced::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || due_; });
    if (stopping_) return;
    const auto due = *due_;
    if (cv_.wait_until(lock, due, [&] { return stopping_; })) return;
    due_.reset();
    // A signal already pending there makes this one superfluous.
    (void)signal_.Push(0);
  }
}

}  // namespace quillmere::apps

#pragma once
// A bounded queue that a service's loop waits on; producers never wait.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/base/context.h"

namespace quillmere::base {

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}

  // Adds item; false when the queue is full or closed (the item is dropped).
  bool Push(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // The oldest item; nothing when ctx is done, the timeout passes, or the
  // queue is closed and empty.
  std::optional<T> Pop(const Context& ctx, Duration timeout = Duration::max()) {
    std::unique_lock lock(mu_);
    if (!ctx.WaitFor(cv_, lock, timeout, [&] { return !items_.empty() || closed_; })) return std::nullopt;
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Refuses new items; waiters wake once the queue is empty.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace quillmere::base

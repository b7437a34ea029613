#pragma once
// A bounded channel between one producing and one consuming task.
//
// Channels made with the same Bell share one lock and one wake-up, so a task
// can wait on several of them at once (see Encoder::Wait) without polling.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/context.h"

namespace quillmere::host::video {

// The lock and wake-up shared by the channels a task waits on together.
struct Bell {
  std::mutex mu;
  std::condition_variable_any cv;
};

template <class T>
class Channel {
 public:
  explicit Channel(size_t room, std::shared_ptr<Bell> bell = std::make_shared<Bell>())
      : room_(room), bell_(std::move(bell)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Adds item without waiting; false when the channel is full or closed.
  bool TrySend(T item) {
    {
      std::lock_guard lock(bell_->mu);
      if (closed_ || items_.size() >= room_) return false;
      items_.push_back(std::move(item));
    }
    bell_->cv.notify_all();
    return true;
  }

  // Waits for room; false when ctx is done first or the channel is closed.
  bool Send(T item, const base::Context& ctx) {
    {
      std::unique_lock lock(bell_->mu);
      if (!ctx.Wait(bell_->cv, lock, [&] { return closed_ || items_.size() < room_; })) return false;
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    bell_->cv.notify_all();
    return true;
  }

  // The oldest item; nothing when ctx is done, the timeout passes, or the
  // channel is closed and empty.
  std::optional<T> Receive(const base::Context& ctx, base::Duration timeout = base::Duration::max()) {
    std::optional<T> item;
    {
      std::unique_lock lock(bell_->mu);
      ctx.WaitFor(bell_->cv, lock, timeout, [&] { return !items_.empty() || closed_; });
      item = TakeLocked();
    }
    if (item) bell_->cv.notify_all();
    return item;
  }

  std::optional<T> TryReceive() {
    std::optional<T> item;
    {
      std::lock_guard lock(bell_->mu);
      item = TakeLocked();
    }
    if (item) bell_->cv.notify_all();
    return item;
  }

  // Refuses new items; the receiver still gets those already queued.
  void Close() {
    {
      std::lock_guard lock(bell_->mu);
      closed_ = true;
    }
    bell_->cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(bell_->mu);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(bell_->mu);
    return items_.size();
  }
  size_t Room() const { return room_; }

  // For waiters that hold the bell's lock themselves.
  const std::shared_ptr<Bell>& bell() const { return bell_; }
  bool ReadyLocked() const { return !items_.empty(); }
  bool DrainedLocked() const { return closed_ && items_.empty(); }
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  const size_t room_;
  std::shared_ptr<Bell> bell_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace quillmere::host::video

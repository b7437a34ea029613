#pragma once
// The registrations waiting for the system's completion call, which comes on
// a thread of the system's DNS service: each waiter has a number, passed as
// the call's context, and a one-slot channel the call puts its status in.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmere::mdns::internal {

class Slot {
 public:
  // Without waiting: false when the slot is full (the status is dropped).
  bool Put(uint32_t status) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_ = status;
    }
    cv_.notify_all();
    return true;
  }
  std::optional<uint32_t> Take(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, within, [&] { return value_.has_value(); })) return std::nullopt;
    auto v = value_;
    value_.reset();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<uint32_t> value_;
};

class Waiters {
 public:
  std::pair<uintptr_t, std::shared_ptr<Slot>> Wait() {
    std::lock_guard lock(mu_);
    const uintptr_t id = next_++;
    auto slot = std::make_shared<Slot>();
    slots_[id] = slot;
    return {id, slot};
  }
  void Done(uintptr_t id) {
    std::lock_guard lock(mu_);
    slots_.erase(id);
  }
  std::shared_ptr<Slot> Find(uintptr_t id) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(id);
    return it == slots_.end() ? nullptr : it->second;
  }
  // The completion call: a status for a number nobody waits for any more is dropped.
  void Deliver(uintptr_t id, uint32_t status) {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(id); it != slots_.end()) it->second->Put(status);
  }
  static Waiters& Process() {
    static Waiters* w = new Waiters;
    return *w;
  }

 private:
  std::mutex mu_;
  uintptr_t next_ = 0;
  std::map<uintptr_t, std::shared_ptr<Slot>> slots_;
};

}  // namespace quillmere::mdns::internal

/*
 * Gives each task its own thread and joins it later: a task records its id as finished once its
 * function returns, and the next Spawn or Wait collects that thread.
 */
#include "core/base/tasks.h"

namespace quillmere::base {

void TaskGroup::Spawn(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  Reap(lock);
  const uint64_t id = next_++;
  // Started under the lock, so even a very short task can't report its id before its thread is in
  // the map.
  threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                     fn();
                     std::lock_guard done(mu_);
                     finished_.push_back(id);
                     cv_.notify_all();
                   }));
}

void TaskGroup::Reap(std::unique_lock<std::mutex>& lock) {
  while (!finished_.empty()) {
    std::vector<std::thread> ended;
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      ended.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
    // Joining without the lock lets other tasks spawn or finish meanwhile; the outer loop picks up
    // ids added in that time.
    lock.unlock();
    for (auto& t : ended) t.join();
    lock.lock();
  }
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  for (;;) {
    Reap(lock);
    if (threads_.empty()) return;
    cv_.wait(lock, [&] { return !finished_.empty(); });
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

}  // namespace quillmere::base

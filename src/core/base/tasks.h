#pragma once
// Background tasks that their owner joins: nothing a task points to may go
// away while it still runs, so an owner keeps its tasks in a group and waits
// for them when it stops.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs fn on a thread of its own. Finished threads are joined as new ones start.
  void Spawn(std::function<void()> fn);
  // Waits until every task has ended, including tasks spawned meanwhile.
  void Wait();
  // The number of tasks still running.
  size_t Running() const;

 private:
  void Reap(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
};

}  // namespace quillmere::base

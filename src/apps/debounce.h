#pragma once
// A signal raised once, a fixed delay after the first poke of a burst: the
// shell's window events come in bursts, and a consumer that is poked asks
// the shell again, so one poke per burst is enough.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/queue.h"

namespace quillmere::apps {

class Debounced {
 public:
  // signal must outlive this; it should have room for one.
  Debounced(base::Queue<char>& signal, base::Duration delay);
  ~Debounced();
  Debounced(const Debounced&) = delete;
  Debounced& operator=(const Debounced&) = delete;

  // Schedules the signal unless one is scheduled already; never waits.
  void Later();

 private:
  void Run();

  base::Queue<char>& signal_;
  const base::Duration delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Clock::time_point> due_;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace quillmere::apps

#pragma once
// A signal raised once, a fixed delay after the first poke of a burst: the
// shell's window events come in bursts, and a consumer that is poked asks
// the shell again, so one poke per burst is enough. The delay is a timer on
// the shared loop, so a debouncer costs no thread.

#include <atomic>

#include "core/base/format.h"
#include "core/base/queue.h"
#include "core/base/service.h"

namespace quillmere::apps {

class Debounced {
 public:
  // signal must outlive this; it should have room for one.
  Debounced(base::Queue<char>& signal, base::Duration delay);
  ~Debounced() { service_.Stop(); }  // first: the timer's run pushes to signal
  Debounced(const Debounced&) = delete;
  Debounced& operator=(const Debounced&) = delete;

  // Schedules the signal unless one is scheduled already; never waits.
  void Later();

 private:
  base::Queue<char>& signal_;
  const base::Duration delay_;
  // Set by Later, cleared as the signal goes: pokes in between post nothing.
  std::atomic<bool> due_{false};
  base::Service service_;
  base::Timer timer_{service_};
};

}  // namespace quillmere::apps

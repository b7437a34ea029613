#pragma once
// A helper program kept running: started again whenever it ends, after a wait
// that doubles from 1 s up to 30 s while it keeps failing fast and falls back
// to 1 s after a run of more than a minute. The loop is portable and takes
// its process starts, clock and waits from the caller, so it can be driven by
// fakes; the desktop session supplies the real ones.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"

namespace quillmere::desktop {

// One started run of the helper.
class KeptRun {
 public:
  virtual ~KeptRun() = default;
  // Blocks until the helper ends; how it ended, for the log ("exit status 1").
  virtual std::string Wait() = 0;
};

struct KeepHooks {
  // Starts one run; the failure is logged and retried like a fast exit.
  std::function<base::Result<std::unique_ptr<KeptRun>>()> start;
  std::function<base::Clock::time_point()> now = [] { return base::Clock::now(); };
  // Waits the time; false when stop came first.
  std::function<bool(base::Duration)> wait;
};

struct KeepTimes {
  base::Duration first = std::chrono::seconds(1);
  base::Duration most = std::chrono::seconds(30);
  base::Duration long_run = std::chrono::seconds(60);  // a run longer than this starts the waits afresh
};

// Runs the helper until stop is done; returns once the last run has ended
// and stop is done. Log lines name the helper by name.
void KeepRunning(const std::string& name, const KeepHooks& hooks, const base::Context& stop,
                 const KeepTimes& times = {});

}  // namespace quillmere::desktop

#pragma once
// The service's supervisor: it keeps one per-session host running in the
// session that owns the physical console, starts it again when it ends
// (at once after a good run, 3 s later after one under 5 s, 2 s after a
// failed start), moves it when the console moves, and ends the service
// process when a new build is in place (exit code 75) so that the control
// manager's failure actions start it again on the new program.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/format.h"

namespace quillmere::winsvc {

inline constexpr uint32_t kNoSession = 0xFFFFFFFF;
inline constexpr uint32_t kNewBuild = 75;

// A started child process.
class Child {
 public:
  virtual ~Child() = default;
  virtual uint32_t Session() const = 0;
  virtual uint32_t Pid() const = 0;
  // Its exit code once it has ended; nothing while it runs.
  virtual std::optional<uint32_t> Ended() = 0;
  // Sets its stop event, waits up to 4 s, then terminates it and waits up to
  // 2 s more; then closes its handles.
  virtual void End() = 0;
};

// What the supervisor asks of the system.
class Console {
 public:
  virtual ~Console() = default;
  // The session attached to the physical console, kNoSession when none.
  virtual uint32_t ActiveSession() = 0;
  // Starts a per-session host in the session.
  virtual base::Result<std::unique_ptr<Child>> Launch(uint32_t session) = 0;
};

// A wake-up that holds at most one pending call: more while one is pending are dropped.
class Wake {
 public:
  void Signal() {
    std::lock_guard lock(mu_);
    pending_ = true;
    cv_.notify_all();
  }
  // Waits until the time, a signal or the stop; true when woken by a signal or the time, false on the stop.
  bool WaitUntil(base::Clock::time_point t, const base::Context& stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

struct SupervisorWaits {
  base::Duration tick = std::chrono::seconds(1);
  base::Duration short_run = std::chrono::seconds(5);   // a run shorter than this waits before the next start
  base::Duration after_short = std::chrono::seconds(3);
  base::Duration after_failure = std::chrono::seconds(2);
};

class Supervisor {
 public:
  // now: the clock; exit ends the process at once with the status.
  Supervisor(Console& console, std::function<base::Clock::time_point()> now, std::function<void(int)> exit,
             SupervisorWaits waits = {});
  ~Supervisor();

  // One look at the console and the child, starting or ending it as needed.
  void Pass();
  // Passes on every tick and wake-up until the stop, then ends the child.
  void Run(const base::Context& stop, Wake& wake);
  // Ends the running child, if any.
  void EndChild();
  bool Running() const { return child_ != nullptr; }

 private:
  Console& console_;
  const std::function<base::Clock::time_point()> now_;
  const std::function<void(int)> exit_;
  const SupervisorWaits waits_;
  std::unique_ptr<Child> child_;
  base::Clock::time_point started_{};
  base::Clock::time_point next_start_{};
};

// A duration rounded to the second in the compact text form ("1m5s", "0s").
std::string RanFor(base::Duration d);

}  // namespace quillmere::winsvc

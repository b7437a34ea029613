#include "platform/windows/winsvc/supervisor.h"

#include "core/base/format.h"
#include "core/base/log.h"

namespace quillmere::winsvc {

bool Wake::WaitUntil(base::Clock::time_point t, const base::Context& stop) {
  std::unique_lock lock(mu_);
  const auto left = std::chrono::duration_cast<base::Duration>(t - base::Clock::now());
  (void)stop.WaitFor(cv_, lock, std::max(left, base::Duration(0)), [&] { return pending_; });
  pending_ = false;
  return !stop.Done();
}

std::string RanFor(base::Duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::seconds>(std::max(d, base::Duration(0))));
}

Supervisor::Supervisor(Console& console, std::function<base::Clock::time_point()> now, std::function<void(int)> exit,
                       SupervisorWaits waits)
    : console_(console), now_(std::move(now)), exit_(std::move(exit)), waits_(waits) {}

Supervisor::~Supervisor() { EndChild(); }

void Supervisor::Pass() {
  const uint32_t console = console_.ActiveSession();
  const auto now = now_();
  if (child_) {
    if (auto code = child_->Ended()) {
      const auto ran = now - started_;
      base::Logf("service: the host in session %d ended (code %d) after %s", child_->Session(), *code, RanFor(ran));
      if (*code == kNewBuild) {
        base::Log("service: a new build is in place: starting again on it");
        child_.reset();
        exit_(1);
        return;
      }
      if (ran < waits_.short_run) next_start_ = now + waits_.after_short;
      child_.reset();
    } else if (console != child_->Session()) {
      base::Logf("service: the screen moved from session %d to %s", child_->Session(),
                 console == kNoSession ? std::string("none") : base::Sprintf("session %d", console));
      EndChild();
    }
  }
  if (!child_ && console != kNoSession && now >= next_start_) {
    auto child = console_.Launch(console);
    if (!child) {
      base::Logf("service: %v (again in 2 s)", child.error());
      next_start_ = now + waits_.after_failure;
      return;
    }
    child_ = std::move(*child);
    started_ = now;
    base::Logf("service: the host runs in session %d (pid %d)", child_->Session(), child_->Pid());
  }
}

void Supervisor::Run(const base::Context& stop, Wake& wake) {
  while (!stop.Done()) {
    Pass();
    if (!wake.WaitUntil(base::Clock::now() + waits_.tick, stop)) break;
  }
  EndChild();
}

void Supervisor::EndChild() {
  if (!child_) return;
  child_->End();
  child_.reset();
}

}  // namespace quillmere::winsvc

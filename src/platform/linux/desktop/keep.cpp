#include "platform/linux/desktop/keep.h"

#include <algorithm>

#include "core/base/format.h"
#include "core/base/log.h"

namespace quillmere::desktop {

void KeepRunning(const std::string& name, const KeepHooks& hooks, const base::Context& stop, const KeepTimes& times) {
  base::Duration wait = times.first;
  while (!stop.Done()) {
    auto run = hooks.start();
    if (!run) {
      base::Logf("desktop: %s: %v", name, run.error());
    } else {
      const auto began = hooks.now();
      const std::string how = (*run)->Wait();
      const auto ran = hooks.now() - began;
      if (stop.Done()) return;
      if (ran > times.long_run) wait = times.first;
      base::Logf("desktop: %s stopped (%s); starting it again in %s", name, how, base::FormatDuration(wait));
    }
    if (run) run->reset();  // the run's resources (its log file) go before the wait
    if (!hooks.wait(wait)) return;
    wait = std::min(wait * 2, times.most);
  }
}

}  // namespace quillmere::desktop

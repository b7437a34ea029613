#include <atomic>

#include "core/base/log.h"
#include "core/proc/proc.h"

namespace quillmere::proc {

bool SameUser(int pid) {
  auto owned = OwnedByThisUser(pid);
  if (owned) return *owned;
  // Once per process: a peer that keeps vanishing must not flood the log.
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    base::Logf("proc: who runs process %d can't be read (%v); taking it for another user's", pid, owned.error());
  }
  return false;
}

}  // namespace quillmere::proc

#include "host/lock.h"

#include "core/base/log.h"
#include "host/link.h"

namespace quillmere::host {

namespace {

// Overwrites a secret before its memory goes back to the heap.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

LockWatch::LockWatch(ScreenAdapter& adapter, base::Loop& loop, const base::Lifetime& life, base::TaskGroup& tasks,
                     base::Duration tick)
    : adapter_(adapter), strand_(loop.NewStrand()), life_(life), tasks_(tasks), tick_(tick) {}

bool LockWatch::Lockable() {
  auto* locker = screen::As<screen::Locker>(&adapter_.screen());
  return locker != nullptr && locker->Lockable();
}

void LockWatch::Start() {
  if (!Lockable()) return;
  Look(screen::As<screen::Locker>(&adapter_.screen())->Locked());
}

void LockWatch::Look(bool was) {
  base::After(strand_, tick_, life_, [this, was] {
    const bool now = screen::As<screen::Locker>(&adapter_.screen())->Locked();
    if (now != was) {
      base::Logf("host: this computer is %s", now ? "locked" : "unlocked");
      adapter_.TellWatcher();
    }
    Look(now);
  });
}

void LockWatch::Unlock(const std::shared_ptr<Link>& link, std::string text) {
  auto* locker = screen::As<screen::Locker>(&adapter_.screen());
  if (locker == nullptr || !locker->Lockable()) {
    Wipe(text);
    return;  // this host cannot reach the lock screen; the phone hears nothing
  }
  // Typing may take seconds; the screen serialises concurrent unlocks.
  tasks_.Spawn([link, locker, text = std::move(text)]() mutable {
    // The text goes nowhere but the lock screen: on an unlocked computer it
    // would land in whatever window is in front.
    const std::string result = locker->Locked() ? locker->Unlock(text) : "already";
    Wipe(text);
    base::Logf("link %s: unlock: %s", link->Who(), result);
    link->StatusWith(std::nullopt, base::Json{{"unlock", result}});
  });
}

}  // namespace quillmere::host

// The lock screen: the watching phone hears when the computer locks or
// unlocks, and the controlling phone may type the password into it.

#include "base/log.h"
#include "host/host.h"

namespace quillmere::host {

namespace {

constexpr auto kLockTick = std::chrono::milliseconds(500);

// Overwrites a secret before its memory goes back to the heap.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

void Host::LockLoop(screen::Locker& locker, bool locked) {
  while (life_.SleepFor(kLockTick)) {
    const bool now = locker.Locked();
    if (now == locked) continue;
    locked = now;
    base::Logf("host: this computer is %s", now ? "locked" : "unlocked");
    std::shared_ptr<Link> w;
    {
      std::lock_guard lock(mu_);
      w = watcher_;
    }
    if (!w) continue;
    std::lock_guard tell(telling_);
    w->StatusWith(std::nullopt);
  }
}

void Link::Unlock(std::string text) {
  auto* locker = screen::As<screen::Locker>(h_.scr_);
  if (locker == nullptr || !locker->Lockable()) {
    Wipe(text);
    return;  // this host cannot reach the lock screen; the phone hears nothing
  }
  auto self = shared_from_this();
  // Typing may take seconds; the screen serialises concurrent unlocks.
  h_.Spawn([self, locker, text = std::move(text)]() mutable {
    // The text goes nowhere but the lock screen: on an unlocked computer it
    // would land in whatever window is in front.
    const std::string result = locker->Locked() ? locker->Unlock(text) : "already";
    Wipe(text);
    base::Logf("link %s: unlock: %s", self->Who(), result);
    self->StatusWith(std::nullopt, base::Json{{"unlock", result}});
  });
}

}  // namespace quillmere::host

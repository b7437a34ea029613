#pragma once
// The lock screen: whether this Windows session is locked, locking it, and
// typing a phone's password into the sign-in box. Only a process running as
// the system reaches the secure desktop, so locking, unlocking and
// Ctrl+Alt+Delete are offered only there. The password goes nowhere but the
// lock screen: it is never logged and never kept.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/windows/winscreen/inject.h"

namespace quillmere::winscreen {

struct LockTimings {
  std::chrono::nanoseconds poll = std::chrono::milliseconds(100);
  std::chrono::nanoseconds secure = std::chrono::seconds(4);       // for the sign-in desktop to come up
  std::chrono::nanoseconds settle = std::chrono::milliseconds(1200);  // for its password box to show
  std::chrono::nanoseconds pin = std::chrono::milliseconds(900);    // a PIN signs in without Enter
  std::chrono::nanoseconds enter = std::chrono::seconds(8);
  // The clock the waits go by; the tests script their own.
  std::function<void(std::chrono::nanoseconds)> sleep{};
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// (locked, known) of a Remote Desktop Services session: nobody signed in counts as locked.
std::pair<bool, bool> SessionLockState(InputDesk& desk, uint32_t id);
std::pair<bool, bool> ThisSessionLocked(InputDesk& desk);
// The machine's policy makes users press Ctrl+Alt+Delete before signing in.
bool AttentionRequired(InputDesk& desk);

class LockScreen {
 public:
  // system: the process runs as the LocalSystem account.
  LockScreen(std::shared_ptr<InputDesk> desk, bool system, std::function<Monitor()> shown, LockTimings timings = {});

  bool Lockable() const { return system_; }
  bool Locked();
  // The sign-in desktop receives input.
  bool Secure();
  void Lock();
  // "already", "done" or "failed"; takes up to about 14 s.
  std::string Unlock(std::string_view password);
  bool CanAttend();
  bool Attend();

 private:
  bool WaitUnlocked(std::chrono::nanoseconds limit);
  // Runs fn on the lock screen's thread only while the sign-in desktop is in
  // front and the session still locked; whether it ran.
  bool WhileSignIn(const std::function<void()>& fn);

  std::shared_ptr<InputDesk> desk_;
  const bool system_;
  LockTimings t_;
  std::mutex typing_;  // one unlock at a time
  Inputs keys_;
};

}  // namespace quillmere::winscreen

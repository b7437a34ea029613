/*
 * Moves locks between owners and waits for busy ones. Acquire and AcquireRunning pass their single
 * try to one shared loop, which goes on only while the failure is LockHeld().
 */
#include "net/store/file_lock.h"

#include <chrono>
#include <thread>

namespace quillmere::store::internal {

const base::Error& LockHeld() {
  static const base::Error& held = *new base::Error(base::Error::Sentinel("held by another process"));
  return held;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far goes first, else its handle would be overwritten and stay open.
    Release();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

namespace {

template <class Attempt>
base::Result<FileLock> Retried(const Attempt& attempt, base::Duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = attempt();
    // The deadline is checked after the try, so a wait of zero still makes one try.
    if (lock || !lock.error().Is(LockHeld()) || std::chrono::steady_clock::now() >= deadline) {
      return lock;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

base::Result<FileLock> FileLock::Acquire(const std::filesystem::path& path, LockKind kind,
                                         base::Duration wait) {
  return Retried([&] { return Try(path, kind); }, wait);
}

base::Result<FileLock> FileLock::AcquireRunning(const std::filesystem::path& dir, LockKind kind,
                                                base::Duration wait) {
  return Retried([&] { return TryRunning(dir, kind); }, wait);
}

}  // namespace quillmere::store::internal

#pragma once
// Advisory locks on small lock files in the data folder.
//
// Processes of one data folder (the running host, the pair and setup commands)
// take these locks around their read-merge-write of the shared files, and the
// running host holds one for its whole life so that readers can tell it is
// still alive. The system lets go of a lock when its process ends, crashed or not.

#include <cstdint>
#include <filesystem>

#include "core/base/error.h"
#include "core/base/format.h"

namespace quillmere::store::internal {

enum class LockKind { kExclusive, kShared };

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  // One try: the lock file is created (owner-only) when missing. Fails with
  // LockHeld() when another holder's lock conflicts with the one asked for.
  static base::Result<FileLock> Try(const std::filesystem::path& path, LockKind kind);
  // One try at the lock that marks the running host of the folder dir. It is
  // taken on what no removal of the folder's files voids (a lock on a file
  // lives with the file, not its name: a second holder would get the lock of a
  // new file at that name): the folder itself where the system locks folders,
  // else "running.lock" in it, which can't be removed while it is held.
  static base::Result<FileLock> TryRunning(const std::filesystem::path& dir, LockKind kind);
  // Tries every 5 ms until wait has passed.
  static base::Result<FileLock> Acquire(const std::filesystem::path& path, LockKind kind,
                                        base::Duration wait);
  static base::Result<FileLock> AcquireRunning(const std::filesystem::path& dir, LockKind kind,
                                               base::Duration wait);

  bool held() const { return handle_ != kNone; }
  void Release();

 private:
  static constexpr intptr_t kNone = -1;
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kNone;  // a file descriptor, or a HANDLE on Windows
};

// The failure of a lock that someone else holds.
const base::Error& LockHeld();

}  // namespace quillmere::store::internal

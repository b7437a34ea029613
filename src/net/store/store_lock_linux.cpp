#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "net/store/file_lock.h"

namespace quillmere::store::internal {

namespace {

// Locks what fd opened (path names it for the failure); the descriptor is the lock's, or closed.
base::Result<intptr_t> Locked(int fd, LockKind kind, const std::filesystem::path& path) {
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path.string()));
  const int op = (kind == LockKind::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return base::Fail(base::Error::Wrap(path.string(), LockHeld()));
    return base::Fail(base::Error::FromErrno(e, "lock", path.string()));
  }
  return fd;
}

}  // namespace

base::Result<FileLock> FileLock::Try(const std::filesystem::path& path, LockKind kind) {
  auto fd = Locked(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), kind, path);
  if (!fd) return base::Fail(fd.error());
  return FileLock(*fd);
}

base::Result<FileLock> FileLock::TryRunning(const std::filesystem::path& dir, LockKind kind) {
  // A folder's lock: nothing inside it can be removed or put in its place to void it.
  auto fd = Locked(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), kind, dir);
  if (!fd) return base::Fail(fd.error());
  return FileLock(*fd);
}

void FileLock::Release() {
  if (handle_ == kNone) return;
  // Closing the descriptor lets go of its lock.
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

}  // namespace quillmere::store::internal

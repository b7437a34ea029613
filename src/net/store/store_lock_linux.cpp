#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/path_text.h"
#include "net/store/file_lock.h"

namespace quillmere::store::internal {

base::Result<FileLock> FileLock::Try(const std::filesystem::path& path, LockKind kind) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", base::PathText(path)));
  const int op = (kind == LockKind::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return base::Fail(base::Error::Wrap(base::PathText(path), LockHeld()));
    return base::Fail(base::Error::FromErrno(e, "lock", base::PathText(path)));
  }
  return FileLock(fd);
}

void FileLock::Release() {
  if (handle_ == kNone) return;
  // Closing the descriptor lets go of its lock.
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

}  // namespace quillmere::store::internal

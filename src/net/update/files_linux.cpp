/*
 * Implements file identity and NewFile with POSIX calls, the handle being a file descriptor that
 * Finish or the destructor gives up.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "net/update/files.h"

namespace quillmere::update {

std::optional<Identity> IdentityOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

base::Result<NewFile> NewFile::Make(const fs::path& path) {
  // O_EXCL makes an existing name, even a dangling link, fail with EEXIST.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path.string()));
  return NewFile(path, fd);
}

base::Status NewFile::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data() + done, data.size() - done);
    // Interrupted before a byte was written: try again. A short write just advances done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::Error::FromErrno(errno ? errno : EIO, "write", path_.string()));
    done += static_cast<size_t>(n);
  }
  return {};
}

base::Status NewFile::Close(bool flush) {
  if (handle_ == kNone) return {};
  int err = 0;
  if (flush && ::fsync(static_cast<int>(handle_)) != 0) err = errno;
  // Closed even after a failed flush, whose error is the one kept.
  if (::close(static_cast<int>(handle_)) != 0 && err == 0) err = errno;
  handle_ = kNone;
  if (err != 0) return base::Fail(base::Error::FromErrno(err, "write", path_.string()));
  return {};
}

NewFile::~NewFile() {
  // A finished or moved-from object has no handle, so its file stays.
  if (handle_ == kNone) return;
  (void)Close(false);
  ::unlink(path_.c_str());
}

}  // namespace quillmere::update

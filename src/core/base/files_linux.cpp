#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/files.h"

namespace quillmere::base {

bool IsBusy(const Error& error) {
  // Linux keeps no mandatory file locks; only a busy text file or device is in use.
  const int code = error.SystemCode();
  return code == EBUSY || code == ETXTBSY;
}

Result<ReadOnlyFile> ReadOnlyFile::Open(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO with no writer (or a device) would otherwise
  // wait until someone opens its other end. A regular file ignores it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path.string()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "stat", path.string()));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(internal::NotRegular(path));
  }
  return ReadOnlyFile(fd);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

Result<size_t> ReadOnlyFile::ReadAt(int64_t offset, char* out, size_t n) {
  for (;;) {
    const ssize_t got = ::pread(static_cast<int>(handle_), out, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "read"));
  }
}

namespace internal {

Status RenameOnce(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename", from.string() + " " + to.string()));
  }
  return Ok();
}

Status WriteNew(const std::filesystem::path& path, std::string_view data, int mode, bool replace) {
  const int how = replace ? O_TRUNC | O_NOFOLLOW : O_EXCL;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, mode);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path.string()));
  auto fail = [&](const char* op) {
    const int e = errno;
    ::close(fd);
    if (!replace) ::unlink(path.c_str());
    return Fail(Error::FromErrno(e, op, path.string()));
  };
  // The umask may have taken bits away; the file gets exactly the mode asked for.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    const int e = errno;
    if (!replace) ::unlink(path.c_str());
    return Fail(Error::FromErrno(e, "close", path.string()));
  }
  return Ok();
}

}  // namespace internal
}  // namespace quillmere::base

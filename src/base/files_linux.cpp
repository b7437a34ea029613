#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace quillmere::base {

bool IsBusy(const Error& error) {
  // Linux keeps no mandatory file locks; only a busy text file or device is in use.
  const int code = error.SystemCode();
  return code == EBUSY || code == ETXTBSY;
}

namespace internal {

Result<std::string> ReadOnce(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path.string()));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "read", path.string()));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status RenameOnce(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename", from.string() + " " + to.string()));
  }
  return Ok();
}

Status WriteNew(const std::filesystem::path& path, std::string_view data, int mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path.string()));
  auto fail = [&](const char* op) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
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
    ::unlink(path.c_str());
    return Fail(Error::FromErrno(e, "close", path.string()));
  }
  return Ok();
}

}  // namespace internal
}  // namespace quillmere::base

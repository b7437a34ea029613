/*
 * Moves a file to a new name on Linux without replacing what is there: a hard link first, an
 * exclusive copy where linking isn't possible. Both refuse a taken name with EEXIST, which
 * AlreadyExists looks for. The old name is removed last, so a failure before that leaves the
 * source whole.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "features/files/names.h"

namespace quillmere::files::internal {
namespace {

namespace fs = std::filesystem;

base::Status Copy(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::Error::FromErrno(errno, "opening", from.string()));
  // O_EXCL makes the check and the creation one step. It also means that the unlink after a failed
  // copy removes a file this call made.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    // Kept because close may change errno.
    const int e = errno;
    ::close(in);
    return base::Fail(base::Error::FromErrno(e, "creating", to.string()));
  }
  char buf[1 << 16];
  int failed = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failed = errno;
        break;
      }
      done += w;
    }
    if (failed != 0) break;
  }
  ::close(in);
  // A write error can surface as late as close, so the source isn't deleted until close has
  // succeeded.
  if (failed == 0 && ::close(out) != 0) failed = errno;
  else if (failed != 0) ::close(out);
  if (failed != 0) {
    ::unlink(to.c_str());
    return base::Fail(base::Error::FromErrno(failed, "copying to", to.string()));
  }
  if (::unlink(from.c_str()) != 0) return base::Fail(base::Error::FromErrno(errno, "removing", from.string()));
  return base::Ok();
}

}  // namespace

base::Status LinkOrCopy(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) != 0) return base::Fail(base::Error::FromErrno(errno, "removing", from.string()));
    return base::Ok();
  }
  const int e = errno;
  // Another volume, or a file system without hard links: copy instead.
  if (e == EXDEV || e == EPERM || e == EOPNOTSUPP || e == EACCES) return Copy(from, to);
  return base::Fail(base::Error::FromErrno(e, "linking", to.string()));
}

// Empty sends DownloadsDir to the Downloads folder under home.
fs::path SystemDownloads() { return {}; }

// fsync doesn't reach bytes still in stdio's buffer; the caller has to flush those first.
bool SyncFile(std::FILE* f) { return ::fsync(::fileno(f)) == 0; }

std::FILE* OpenFile(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool SeekFile(std::FILE* f, uint64_t offset) { return ::fseeko(f, off_t(offset), SEEK_SET) == 0; }

}  // namespace quillmere::files::internal

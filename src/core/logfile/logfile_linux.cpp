#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/logfile/logfile.h"

namespace quillmere::logfile::internal {

namespace {

std::atomic<int> crash_fd{-1};

void WriteRaw(int fd, const char* text) {
  if (::write(fd, text, std::strlen(text)) < 0) return;
}

// Writes what killed the process and where, then lets the default action run.
void OnFatalSignal(int sig) {
  const int fd = crash_fd.load();
  if (fd >= 0) {
    char line[64];
    std::snprintf(line, sizeof line, "crash: signal %d\n", sig);
    WriteRaw(fd, line);
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void OnTerminate() {
  const int fd = crash_fd.load();
  if (fd >= 0) {
    WriteRaw(fd, "crash: terminate called\n");
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
  }
  std::abort();
}

// What stands at path when opening it failed: something other than a regular file (a link, a folder, a FIFO, a
// device) is named as such; otherwise the open's own failure.
base::Error OpenFailure(int error, const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return base::Error::Wrap(base::PathText(path), base::ErrNotRegularFile());
  }
  return base::Error::FromErrno(error, "open", base::PathText(path));
}

// A regular file at path opened for writing with the extra flags, never through a link (O_NOFOLLOW; a dangling
// one creates nothing) and never waiting (O_NONBLOCK: a FIFO would wait for a reader, a device for its line).
base::Result<int> OpenRegular(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | flags, 0600);
  if (fd < 0) return base::Fail(OpenFailure(errno, path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(e, "stat", base::PathText(path)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::Error::Wrap(base::PathText(path), base::ErrNotRegularFile()));
  }
  // Writes to the file block as writes to any file do.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

base::Result<Handle> OpenAppend(const std::filesystem::path& path) {
  auto fd = OpenRegular(path, O_APPEND | O_CREAT);
  if (!fd) return base::Fail(fd.error());
  return Handle(*fd);
}

base::Result<int64_t> SizeOf(Handle h) {
  struct stat st {};
  if (::fstat(static_cast<int>(h), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat"));
  return static_cast<int64_t>(st.st_size);
}

base::Result<size_t> WriteAll(Handle h, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(static_cast<int>(h), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done > 0) return done;
      return base::Fail(base::Error::FromErrno(errno, "write"));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Status CloseHandle(Handle h) {
  if (::close(static_cast<int>(h)) != 0) return base::Fail(base::Error::FromErrno(errno, "close"));
  return base::Ok();
}

base::Status TruncateInPlace(const std::filesystem::path& path) {
  // Cut only once the handle shows a regular file: O_TRUNC would cut whatever the open met.
  auto fd = OpenRegular(path, 0);
  if (!fd) return base::Fail(fd.error());
  const int cut = ::ftruncate(*fd, 0);
  const int e = errno;
  ::close(*fd);
  if (cut != 0) return base::Fail(base::Error::FromErrno(e, "truncate", base::PathText(path)));
  return base::Ok();
}

Handle Inheritable(Handle h) {
  const int fd = static_cast<int>(h);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  return h;
}

void SetCrashOutput(Handle h) {
  static const bool installed = [] {
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) std::signal(sig, OnFatalSignal);
    std::set_terminate(OnTerminate);
    return true;
  }();
  (void)installed;
  crash_fd.store(static_cast<int>(h));
}

void QuietStdio() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

}  // namespace quillmere::logfile::internal

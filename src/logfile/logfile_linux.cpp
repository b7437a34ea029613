/*
 * Wraps the POSIX descriptor calls behind a log file and reports fatal errors into it. The file
 * functions turn errno into base errors and keep no state of their own. Crash reporting shares
 * crash_fd: SetCrashOutput stores it, and the signal and terminate handlers read it, skipping the
 * report while it is negative.
 */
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

#include "logfile/logfile.h"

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
  // The default action must be back before the raise, or this handler would run again instead of
  // ending the process.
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
  // abort raises SIGABRT, so once the handlers are installed OnFatalSignal adds its own report
  // after this one.
  std::abort();
}

}  // namespace

base::Result<Handle> OpenAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  return Handle(fd);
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
      // A failure after partial progress counts as success with a short count: 60 of 100 bytes
      // written, then an error, returns 60. Callers must compare the count with the size.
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

// Emptying keeps the same inode, so descriptors already open with O_APPEND carry on from offset 0.
base::Status TruncateInPlace(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  ::close(fd);
  return base::Ok();
}

Handle Inheritable(Handle h) {
  const int fd = static_cast<int>(h);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  return h;
}

// Handlers are installed on the first call only; later calls just swap the descriptor. It is not
// duplicated, so it must stay open while stored here.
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
  // Flushing first sends buffered text to the old destination rather than to /dev/null.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

}  // namespace quillmere::logfile::internal

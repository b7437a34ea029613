#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "core/proc/pipe.h"

namespace quillmere::proc {

base::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  return Pipe{fds[0], fds[1]};
}

base::Result<size_t> ReadSome(NativeHandle h, char* out, size_t n) {
  for (;;) {
    const ssize_t got = ::read(int(h), out, n);
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "read"));
  }
}

// A program that has gone leaves a pipe whose writes raise SIGPIPE, which
// would end this whole process: the signal is held for this thread while it
// writes, and one it raised is taken back before it is let through again.
base::Status WriteAll(NativeHandle h, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  base::Status status = base::Ok();
  while (!data.empty()) {
    const ssize_t put = ::write(int(h), data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      if (e == EPIPE && !was_pending) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &none) < 0 && errno == EINTR) {
        }
      }
      status = base::Fail(base::Error::FromErrno(e, "write"));
      break;
    }
    data.remove_prefix(size_t(put));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return status;
}

void CloseHandle(NativeHandle& h) {
  if (h != kNullDevice) ::close(int(h));
  h = kNullDevice;
}

}  // namespace quillmere::proc

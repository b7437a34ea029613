#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "proc/pipe.h"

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

base::Status WriteAll(NativeHandle h, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(int(h), data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "write"));
    }
    data.remove_prefix(size_t(put));
  }
  return base::Ok();
}

void CloseHandle(NativeHandle& h) {
  if (h != kNullDevice) ::close(int(h));
  h = kNullDevice;
}

}  // namespace quillmere::proc

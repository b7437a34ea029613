#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "host/workbridge/pipe.h"

namespace quillmere::host::workbridge {

namespace {

// Close shuts a socket down, which wakes a task blocked on it; the descriptor
// itself is closed with the stream, when no task can be using it any more.
class FdStream final : public wire::Stream {
 public:
  FdStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~FdStream() override { ::close(fd_); }

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    for (;;) {
      if (closed_.load()) return base::Fail(base::ErrClosed());
      const ssize_t n = ::read(fd_, out.data(), out.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::Fail(closed_.load() ? base::ErrClosed() : wire::ErrEndOfStream());
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read", name_));
    }
  }

  base::Status Write(std::initializer_list<std::span<const uint8_t>> parts) override {
    for (auto part : parts) {
      size_t at = 0;
      while (at < part.size()) {
        if (closed_.load()) return base::Fail(base::ErrClosed());
        const ssize_t n = ::send(fd_, part.data() + at, part.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) {
          const ssize_t m = ::write(fd_, part.data() + at, part.size() - at);
          if (m >= 0) {
            at += static_cast<size_t>(m);
            continue;
          }
        }
        if (n < 0) {
          if (errno == EINTR) continue;
          if (closed_.load()) return base::Fail(base::ErrClosed());
          return base::Fail(base::Error::FromErrno(errno, "write", name_));
        }
        at += static_cast<size_t>(n);
      }
    }
    return base::Ok();
  }

  base::Status Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    return base::Ok();
  }

 private:
  const int fd_;
  const std::string name_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<wire::Stream> OsStream(intptr_t handle, std::string name) {
  if (handle < 0) return nullptr;
  return std::make_unique<FdStream>(static_cast<int>(handle), std::move(name));
}

base::Result<std::pair<intptr_t, intptr_t>> OsPipe() {
  // A socket pair rather than a pipe: shutting it down wakes a task blocked on it.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "socketpair"));
  }
  ::shutdown(fds[0], SHUT_WR);
  ::shutdown(fds[1], SHUT_RD);
  return std::pair<intptr_t, intptr_t>{fds[0], fds[1]};
}

}  // namespace quillmere::host::workbridge

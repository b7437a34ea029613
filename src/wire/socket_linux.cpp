// TCP sockets on Linux: non-blocking sockets waited on with poll, beside an
// eventfd per direction that Close and deadline changes raise to wake a waiter.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "wire/socket.h"

namespace quillmere::wire {

namespace {

using socket_internal::JoinHostPort;
using socket_internal::PollTimeout;

void Raise(int efd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(efd, &one, sizeof one);
}

void Drain(int efd) {
  uint64_t v;
  [[maybe_unused]] ssize_t n = read(efd, &v, sizeof v);
}

std::string AddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    }
    port = ntohs(a->sin6_port);
  }
  return JoinHostPort(host, port);
}

std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                     : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return r == 0 ? AddrText(ss) : std::string();
}

// Counts the calls inside a descriptor so that Close from another task never
// frees it under them: the last one out releases it.
class Guarded {
 public:
  Guarded(int fd, int read_wake, int write_wake) : fd_(fd), read_wake_(read_wake), write_wake_(write_wake) {}
  ~Guarded() { Release(); }

  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--active_ == 0 && closed_) Release();
  }
  void CloseNow() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    shutdown(fd_, SHUT_RDWR);
    Raise(read_wake_);
    if (write_wake_ >= 0) Raise(write_wake_);
    if (active_ == 0) Release();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  int fd_;
  int read_wake_;
  int write_wake_;  // -1 for a listener
  std::mutex mu_;
  bool closed_ = false;
  int active_ = 0;
  base::Clock::time_point deadline_[2] = {kNoDeadline, kNoDeadline};
  bool waiting_[2] = {false, false};

 private:
  void Release() {
    if (fd_ >= 0) close(fd_);
    if (read_wake_ >= 0) close(read_wake_);
    if (write_wake_ >= 0) close(write_wake_);
    fd_ = read_wake_ = write_wake_ = -1;
  }
};

struct Inside {
  explicit Inside(Guarded& g) : g(g), ok(g.Enter()) {}
  ~Inside() {
    if (ok) g.Leave();
  }
  Guarded& g;
  bool ok;
};

enum Direction { kRead = 0, kWrite = 1 };

// Waits until fd is ready for the direction, the deadline passes or the socket closes.
base::Status Wait(Guarded& g, Direction d) {
  const int wake = d == kRead ? g.read_wake_ : g.write_wake_;
  int timeout;
  {
    std::lock_guard lock(g.mu_);
    if (g.closed_) return base::Fail(ErrClosed());
    timeout = PollTimeout(g.deadline_[d]);
    if (timeout == 0) return base::Fail(ErrTimeout());
    g.waiting_[d] = true;
  }
  pollfd fds[2] = {{g.fd_, short(d == kRead ? POLLIN : POLLOUT), 0}, {wake, POLLIN, 0}};
  const int r = poll(fds, 2, timeout);
  const int err = errno;
  {
    std::lock_guard lock(g.mu_);
    g.waiting_[d] = false;
  }
  if (r < 0 && err != EINTR) return base::Fail(base::Error::FromErrno(err, "poll"));
  if (r > 0 && (fds[1].revents & POLLIN)) Drain(wake);
  return base::Ok();  // the caller tries again and looks at the deadline then
}

base::Status CheckDeadline(Guarded& g, Direction d) {
  std::lock_guard lock(g.mu_);
  if (g.closed_) return base::Fail(ErrClosed());
  if (g.deadline_[d] != kNoDeadline && base::Clock::now() >= g.deadline_[d]) {
    return base::Fail(ErrTimeout());
  }
  return base::Ok();
}

base::Status SetDeadline(Guarded& g, Direction d, base::Clock::time_point t) {
  std::lock_guard lock(g.mu_);
  if (g.closed_) return base::Fail(ErrClosed());
  g.deadline_[d] = t;
  if (g.waiting_[d]) Raise(d == kRead ? g.read_wake_ : g.write_wake_);
  return base::Ok();
}

class LinuxConn final : public TcpConn {
 public:
  LinuxConn(int fd, int rw, int ww) : g_(fd, rw, ww) {}

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    Inside in(g_);
    if (!in.ok) return base::Fail(ErrClosed());
    for (;;) {
      if (auto st = CheckDeadline(g_, kRead); !st) return base::Fail(st.error());
      const ssize_t n = recv(g_.fd_, out.data(), out.size(), 0);
      if (n > 0) return size_t(n);
      if (n == 0) {
        if (out.empty()) return size_t(0);
        return base::Fail(g_.closed() ? ErrClosed() : ErrEndOfStream());
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (g_.closed()) return base::Fail(ErrClosed());
        return base::Fail(base::Error::FromErrno(errno, "read"));
      }
      if (auto st = Wait(g_, kRead); !st) return base::Fail(st.error());
    }
  }

  base::Status Write(std::initializer_list<std::span<const uint8_t>> parts) override {
    Inside in(g_);
    if (!in.ok) return base::Fail(ErrClosed());
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    for (auto p : parts) {
      if (!p.empty()) iov.push_back({const_cast<uint8_t*>(p.data()), p.size()});
    }
    size_t first = 0;
    while (first < iov.size()) {
      if (auto st = CheckDeadline(g_, kWrite); !st) return base::Fail(st.error());
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = iov.size() - first;
      ssize_t n = sendmsg(g_.fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          if (g_.closed()) return base::Fail(ErrClosed());
          return base::Fail(base::Error::FromErrno(errno, "write"));
        }
        if (auto st = Wait(g_, kWrite); !st) return base::Fail(st.error());
        continue;
      }
      // Step over what went out; a partly sent part keeps its rest.
      size_t sent = size_t(n);
      while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
      if (first < iov.size()) {
        iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + sent;
        iov[first].iov_len -= sent;
      }
    }
    return base::Ok();
  }

  base::Status Close() override {
    g_.CloseNow();
    return base::Ok();
  }
  base::Status SetReadDeadline(base::Clock::time_point t) override { return SetDeadline(g_, kRead, t); }
  base::Status SetWriteDeadline(base::Clock::time_point t) override { return SetDeadline(g_, kWrite, t); }

  base::Status SetNoDelay(bool on) override {
    int v = on ? 1 : 0;
    return SetOpt(IPPROTO_TCP, TCP_NODELAY, v, "no-delay");
  }
  base::Status SetSendBuffer(int bytes) override { return SetOpt(SOL_SOCKET, SO_SNDBUF, bytes, "send buffer"); }

  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

  void Named() {
    remote_ = SockName(g_.fd_, true);
    local_ = SockName(g_.fd_, false);
  }

 private:
  base::Status SetOpt(int level, int name, int value, const char* what) {
    Inside in(g_);
    if (!in.ok) return base::Fail(ErrClosed());
    if (setsockopt(g_.fd_, level, name, &value, sizeof value) != 0) {
      return base::Fail(base::Error::FromErrno(errno, std::string("set ") + what));
    }
    return base::Ok();
  }

  Guarded g_;
  std::string remote_, local_;
};

base::Result<std::unique_ptr<LinuxConn>> WrapConn(int fd) {
  const int rw = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int ww = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (rw < 0 || ww < 0) {
    const int err = errno;
    close(fd);
    if (rw >= 0) close(rw);
    if (ww >= 0) close(ww);
    return base::Fail(base::Error::FromErrno(err, "eventfd"));
  }
  auto c = std::make_unique<LinuxConn>(fd, rw, ww);
  c->Named();
  return c;
}

class LinuxListener final : public TcpListener {
 public:
  LinuxListener(int fd, int wake) : g_(fd, wake, -1) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    local_ = AddrText(ss);
    port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }

  base::Result<std::unique_ptr<TcpConn>> Accept() override {
    Inside in(g_);
    if (!in.ok) return base::Fail(ErrClosed());
    for (;;) {
      if (g_.closed()) return base::Fail(ErrClosed());
      const int fd = accept4(g_.fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        auto c = WrapConn(fd);
        if (!c) return base::Fail(c.error());
        return std::unique_ptr<TcpConn>(std::move(*c));
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (g_.closed()) return base::Fail(ErrClosed());
        return base::Fail(base::Error::FromErrno(errno, "accept"));
      }
      if (auto st = Wait(g_, kRead); !st) return base::Fail(st.error());
    }
  }
  base::Status Close() override {
    g_.CloseNow();
    return base::Ok();
  }
  std::string LocalAddr() const override { return local_; }
  int Port() const override { return port_; }

 private:
  Guarded g_;
  std::string local_;
  int port_ = 0;
};

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

base::Result<std::unique_ptr<addrinfo, AddrInfoFree>> Resolve(const socket_internal::HostPort& hp,
                                                              bool passive) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(hp.port);
  const int r = getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port.c_str(), &hints, &res);
  if (r != 0) return base::Failf("lookup %s: %s", hp.host, gai_strerror(r));
  return std::unique_ptr<addrinfo, AddrInfoFree>(res);
}

}  // namespace

base::Result<std::unique_ptr<TcpListener>> ListenTcp(std::string_view address) {
  auto hp = socket_internal::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  int fd = -1;
  if (hp->host.empty()) {
    // Every interface: one dual-stack socket when the system has IPv6.
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int off = 0, on = 1;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(uint16_t(hp->port));
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int err = errno;
        close(fd);
        if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) {
          return base::Fail(base::Error::FromErrno(err, "listen tcp", address));
        }
        fd = -1;
      }
    }
    if (fd < 0) hp->host = "0.0.0.0";
  }
  if (fd < 0) {
    auto ai = Resolve(*hp, true);
    if (!ai) return base::Fail(ai.error());
    const addrinfo* a = ai->get();
    fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "listen tcp", address));
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      const int err = errno;
      close(fd);
      return base::Fail(base::Error::FromErrno(err, "listen tcp", address));
    }
  }
  if (listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    close(fd);
    return base::Fail(base::Error::FromErrno(err, "listen tcp", address));
  }
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    close(fd);
    return base::Fail(base::Error::FromErrno(err, "eventfd"));
  }
  return std::unique_ptr<TcpListener>(std::make_unique<LinuxListener>(fd, wake));
}

base::Result<std::unique_ptr<TcpConn>> DialTcp(std::string_view address, base::Duration timeout) {
  auto hp = socket_internal::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  auto ai = Resolve(*hp, false);
  if (!ai) return base::Fail(ai.error());
  const auto deadline = base::Clock::now() + timeout;
  base::Error last("dial tcp " + std::string(address) + ": no address");
  for (const addrinfo* a = ai->get(); a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = base::Error::FromErrno(errno, "dial tcp", address);
      continue;
    }
    int err = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int r = poll(&p, 1, PollTimeout(deadline));
        if (r == 0) {
          close(fd);
          return base::Fail(ErrTimeout());
        }
        socklen_t len = sizeof err;
        err = r < 0 ? errno : 0;
        if (r > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      close(fd);
      last = base::Error::FromErrno(err, "dial tcp", address);
      continue;
    }
    auto c = WrapConn(fd);
    if (!c) return base::Fail(c.error());
    return std::unique_ptr<TcpConn>(std::move(*c));
  }
  return base::Fail(last);
}

}  // namespace quillmere::wire

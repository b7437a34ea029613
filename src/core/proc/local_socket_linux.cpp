#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/proc/internal/local.h"
#include "core/proc/local_socket.h"

namespace quillmere::proc::local {
namespace {

int Fd(intptr_t h) { return static_cast<int>(h); }

// Milliseconds left until the deadline for poll; -1 without one.
int Left(Deadline deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count());
}

base::Status WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, Left(deadline));
    if (n > 0) return base::Ok();
    if (n == 0) return base::Fail(base::ErrTimeout());
    if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "poll"));
  }
}

base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path)
    return base::Fail("the socket's path is too long: " + path);
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

}  // namespace

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) ::close(Fd(handle_));
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

Conn::~Conn() {
  if (handle_ != -1) ::close(Fd(handle_));
}

base::Result<size_t> Conn::Read(char* buf, size_t n, Deadline deadline) const {
  for (;;) {
    if (base::Status s = WaitFor(Fd(handle_), POLLIN, deadline); !s) return base::Fail(s.error());
    ssize_t got = ::recv(Fd(handle_), buf, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return base::Fail(base::Error::FromErrno(errno, "read"));
  }
}

base::Status Conn::Write(std::string_view data, Deadline deadline) const {
  size_t done = 0;
  while (done < data.size()) {
    if (base::Status s = WaitFor(Fd(handle_), POLLOUT, deadline); !s) return s;
    ssize_t n = ::send(Fd(handle_), data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return base::Fail(base::Error::FromErrno(errno, "write"));
  }
  return base::Ok();
}

void Conn::Shutdown() const {
  shut_ = true;
  if (handle_ != -1) ::shutdown(Fd(handle_), SHUT_RDWR);
}

bool Conn::PeerIsUs() const { return internal::PeerIsUs(handle_); }

base::Result<Conn> Dial(const std::string& path, std::chrono::milliseconds within) {
  auto addr = Address(path);
  if (!addr) return base::Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  Conn conn(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return base::Fail(base::Error::FromErrno(errno, "dial unix", path));
    if (base::Status s = WaitFor(fd, POLLOUT, std::chrono::steady_clock::now() + within); !s)
      return base::Fail(s.error());
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail(base::Error::FromErrno(err, "dial unix", path));
  }
  return conn;
}

namespace internal {

base::Result<Protocol::endpoint> Endpoint(const std::string& path) {
  auto addr = Address(path);
  if (!addr) return base::Fail(addr.error());
  return Protocol::endpoint(&*addr, sizeof *addr);
}

base::Status BindAndListen(Acceptor& acceptor, const std::string& path) {
  auto ep = Endpoint(path);
  if (!ep) return base::Fail(ep.error());
  ::unlink(path.c_str());
  boost::system::error_code ec;
  acceptor.open(ep->protocol(), ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "socket"));
  // Neither the listener nor what it accepts goes to the programs this one starts.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // Bound under an owner read-write umask, so the file is born 0600 and is
  // never open to others.
  mode_t old = ::umask(0177);
  acceptor.bind(*ep, ec);
  ::umask(old);
  if (!ec) acceptor.listen(64, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return base::Fail(base::Error::FromErrno(ec.value(), "listen unix", path));
  }
  return base::Ok();
}

void NotInherited(intptr_t handle) { ::fcntl(Fd(handle), F_SETFD, FD_CLOEXEC); }

bool PeerIsUs(intptr_t handle) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(Fd(handle), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

}  // namespace internal

bool OwnedByUs(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace quillmere::proc::local

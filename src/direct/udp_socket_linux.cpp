// The direct path's UDP socket on Linux: a non-blocking socket waited on with
// poll beside an eventfd that Wake raises.

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "direct/udp_socket.h"

namespace quillmere::direct {

namespace {

// Owns both descriptors. The family is fixed at creation and decides which address form SendTo
// builds, while endpoints keep the 16-byte form throughout, with IPv4 mapped into its last four
// bytes.
class LinuxUdpSocket final : public UdpSocket {
 public:
  LinuxUdpSocket(int fd, int efd, int family, uint16_t port) : fd_(fd), efd_(efd), family_(family), port_(port) {}
  ~LinuxUdpSocket() override { Close(); }

  uint16_t LocalPort() const override { return port_; }

  base::Status SendTo(const Endpoint& to, std::span<const uint8_t> datagram) override {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family_ == AF_INET) {
      if (!to.IsV4()) return base::Fail("direct: an IPv6 address on an IPv4 socket");
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(to.port);
      std::memcpy(&sin->sin_addr, &to.ip[12], 4);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(to.port);
      // A mapped IPv4 address passes through unchanged; the dual-stack socket sends it as IPv4.
      std::memcpy(&sin6->sin6_addr, to.ip.data(), 16);
      len = sizeof *sin6;
    }
    for (;;) {
      const ssize_t n = sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
      if (n >= 0) return base::Ok();
      if (errno == EINTR) continue;
      // A full send buffer drops the datagram, as the network would.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return base::Ok();
      return base::Fail(base::Error::FromErrno(errno, "sendto"));
    }
  }

  base::Result<std::optional<Received>> TryReceive(std::span<uint8_t> buffer) override {
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // MSG_TRUNC makes the call return the datagram's real length, not the copied one: 1500 bytes
      // into a 1200-byte buffer give 1500, which the size check below discards.
      const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Received>();
        // An ICMP error of an earlier send: nothing to read for it.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        return base::Fail(base::Error::FromErrno(errno, "recvfrom"));
      }
      if (size_t(n) > buffer.size()) continue;  // truncated: not a datagram of ours
      Received r;
      r.size = size_t(n);
      if (ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        // Writes the sender in the mapped form, so an IPv4 peer looks the same here as on the
        // dual-stack socket.
        r.from.ip[10] = r.from.ip[11] = 0xff;
        std::memcpy(&r.from.ip[12], &sin->sin_addr, 4);
        r.from.port = ntohs(sin->sin_port);
      } else {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        std::memcpy(r.from.ip.data(), &sin6->sin6_addr, 16);
        r.from.port = ntohs(sin6->sin6_port);
      }
      return std::optional<Received>(r);
    }
  }

  // Returns on a datagram, a Wake, the timeout or a signal without saying which, so the caller has
  // to try receiving and check its own state. A negative timeout waits without limit and zero only
  // polls; 2'500'000'000 becomes 2 s and 500'000'000 ns.
  void Wait(int64_t timeout_ns) override {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {efd_, POLLIN, 0}};
    timespec ts{};
    timespec* tp = nullptr;
    if (timeout_ns >= 0) {
      ts.tv_sec = timeout_ns / 1'000'000'000;
      ts.tv_nsec = timeout_ns % 1'000'000'000;
      tp = &ts;
    }
    if (ppoll(fds, 2, tp, nullptr) > 0 && (fds[1].revents & POLLIN)) {
      uint64_t v;
      // Reading resets the eventfd's counter to zero, so several wakes end one wait; left unread,
      // it would make each later wait return at once.
      [[maybe_unused]] ssize_t n = read(efd_, &v, sizeof v);
    }
  }

  // The counter stays raised until Wait reads it, so a wake that comes before the wait is not
  // lost.
  void Wake() override {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(efd_, &one, sizeof one);
  }

  void Close() override {
    if (fd_ >= 0) close(fd_);
    if (efd_ >= 0) close(efd_);
    // With both at -1, a second Close, such as the destructor's, does nothing instead of closing a
    // number the process may have reused.
    fd_ = efd_ = -1;
  }

 private:
  int fd_, efd_, family_;
  uint16_t port_;
};

}  // namespace

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(bool loopback) {
  const int family = loopback ? AF_INET : AF_INET6;
  const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (loopback) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sin;
  } else {
    const int off = 0;
    // With V6ONLY off, the one IPv6 socket also carries IPv4 traffic, under mapped addresses.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_any;
    len = sizeof *sin6;
  }
  // Room for a burst of a fast path's packets.
  const int size = 4 << 20;
  // The buffer sizes are requests the kernel may cap; the results are ignored because the socket
  // works with smaller ones.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // The port in the zeroed address is 0, so the kernel picks a free one; getsockname then
  // overwrites the address with the real port, read below.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // Saved first because close may change errno.
    const int e = errno;
    close(fd);
    return base::Fail(base::Error::FromErrno(e, "bind"));
  }
  const uint16_t port = ntohs(loopback ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  // Non-blocking, so neither the read in Wait nor the write in Wake can stall its thread.
  const int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    const int e = errno;
    close(fd);
    return base::Fail(base::Error::FromErrno(e, "eventfd"));
  }
  // From here the object owns both descriptors; the failure paths above close the socket
  // themselves.
  return std::unique_ptr<UdpSocket>(new LinuxUdpSocket(fd, efd, family, port));
}

}  // namespace quillmere::direct

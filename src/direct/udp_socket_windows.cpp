// The direct path's UDP socket on Windows: a non-blocking socket whose
// readiness and a wake event are waited on together.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "base/windows_error.h"
#include "direct/udp_socket.h"

namespace quillmere::direct {

namespace {

base::Status Startup() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) return base::Fail(base::WindowsError(DWORD(result), "WSAStartup"));
  return base::Ok();
}

class WindowsUdpSocket final : public UdpSocket {
 public:
  WindowsUdpSocket(SOCKET s, WSAEVENT ready, WSAEVENT wake, int family, uint16_t port)
      : s_(s), ready_(ready), wake_(wake), family_(family), port_(port) {}
  ~WindowsUdpSocket() override { Close(); }

  uint16_t LocalPort() const override { return port_; }

  base::Status SendTo(const Endpoint& to, std::span<const uint8_t> datagram) override {
    sockaddr_storage ss{};
    int len = 0;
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
      std::memcpy(&sin6->sin6_addr, to.ip.data(), 16);
      len = sizeof *sin6;
    }
    if (sendto(s_, reinterpret_cast<const char*>(datagram.data()), int(datagram.size()), 0,
               reinterpret_cast<sockaddr*>(&ss), len) == SOCKET_ERROR) {
      const int e = WSAGetLastError();
      if (e == WSAEWOULDBLOCK || e == WSAENOBUFS) return base::Ok();
      return base::Fail(base::WindowsError(DWORD(e), "sendto"));
    }
    return base::Ok();
  }

  base::Result<std::optional<Received>> TryReceive(std::span<uint8_t> buffer) override {
    for (;;) {
      sockaddr_storage ss{};
      int len = sizeof ss;
      const int n = recvfrom(s_, reinterpret_cast<char*>(buffer.data()), int(buffer.size()), 0,
                             reinterpret_cast<sockaddr*>(&ss), &len);
      if (n == SOCKET_ERROR) {
        const int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK) return std::optional<Received>();
        // WSAECONNRESET: an ICMP error of an earlier send; WSAEMSGSIZE: not ours.
        if (e == WSAECONNRESET || e == WSAEMSGSIZE || e == WSAENETRESET) continue;
        return base::Fail(base::WindowsError(DWORD(e), "recvfrom"));
      }
      Received r;
      r.size = size_t(n);
      if (ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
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

  void Wait(int64_t timeout_ns) override {
    WSAEVENT events[2] = {ready_, wake_};
    const DWORD ms = timeout_ns < 0 ? WSA_INFINITE : DWORD((timeout_ns + 999'999) / 1'000'000);
    const DWORD r = WSAWaitForMultipleEvents(2, events, FALSE, ms, FALSE);
    if (r == WSA_WAIT_EVENT_0) {
      WSANETWORKEVENTS ne;
      WSAEnumNetworkEvents(s_, ready_, &ne);
    } else if (r == WSA_WAIT_EVENT_0 + 1) {
      WSAResetEvent(wake_);
    }
  }

  void Wake() override { WSASetEvent(wake_); }

  void Close() override {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    if (ready_ != WSA_INVALID_EVENT) WSACloseEvent(ready_);
    if (wake_ != WSA_INVALID_EVENT) WSACloseEvent(wake_);
    s_ = INVALID_SOCKET;
    ready_ = wake_ = WSA_INVALID_EVENT;
  }

 private:
  SOCKET s_;
  WSAEVENT ready_, wake_;
  int family_;
  uint16_t port_;
};

}  // namespace

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(bool loopback) {
  if (auto st = Startup(); !st) return tl::unexpected(st.error());
  const int family = loopback ? AF_INET : AF_INET6;
  SOCKET s = socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return base::Fail(base::WindowsError(DWORD(WSAGetLastError()), "socket"));
  sockaddr_storage ss{};
  int len = 0;
  if (loopback) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sin;
  } else {
    DWORD off = 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_any;
    len = sizeof *sin6;
  }
  const int size = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int e = WSAGetLastError();
    closesocket(s);
    return base::Fail(base::WindowsError(DWORD(e), "bind"));
  }
  const uint16_t port = ntohs(loopback ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  WSAEVENT ready = WSACreateEvent();
  WSAEVENT wake = WSACreateEvent();
  // WSAEventSelect also makes the socket non-blocking.
  if (ready == WSA_INVALID_EVENT || wake == WSA_INVALID_EVENT || WSAEventSelect(s, ready, FD_READ) != 0) {
    const int e = WSAGetLastError();
    if (ready != WSA_INVALID_EVENT) WSACloseEvent(ready);
    if (wake != WSA_INVALID_EVENT) WSACloseEvent(wake);
    closesocket(s);
    return base::Fail(base::WindowsError(DWORD(e), "WSAEventSelect"));
  }
  return std::unique_ptr<UdpSocket>(new WindowsUdpSocket(s, ready, wake, family, port));
}

}  // namespace quillmere::direct

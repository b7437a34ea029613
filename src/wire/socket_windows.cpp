// TCP sockets on Windows: non-blocking sockets waited on with WSAPoll. WSAPoll
// has no way to be woken from another thread, so a wait lasts at most 50 ms
// before it looks again at Close and at moved deadlines.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/windows_error.h"
#include "wire/socket.h"

namespace quillmere::wire {

namespace {

using socket_internal::JoinHostPort;
using socket_internal::PollTimeout;

constexpr int kSliceMs = 50;

base::Status Startup() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) return base::Fail(base::WindowsError(DWORD(result), "WSAStartup"));
  return base::Ok();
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

std::string SockName(SOCKET s, bool peer) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  const int r = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len)
                     : getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  return r == 0 ? AddrText(ss) : std::string();
}

bool SetNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// Counts the calls inside a socket so that Close from another task never
// frees it under them: the last one out closes it.
class Guarded {
 public:
  explicit Guarded(SOCKET s) : s_(s) {}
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
    shutdown(s_, SD_BOTH);
    if (active_ == 0) Release();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  SOCKET s_;
  std::mutex mu_;
  bool closed_ = false;
  int active_ = 0;
  base::Clock::time_point deadline_[2] = {kNoDeadline, kNoDeadline};

 private:
  void Release() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = INVALID_SOCKET;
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

base::Status CheckDeadline(Guarded& g, Direction d) {
  std::lock_guard lock(g.mu_);
  if (g.closed_) return base::Fail(ErrClosed());
  if (g.deadline_[d] != kNoDeadline && base::Clock::now() >= g.deadline_[d]) {
    return base::Fail(ErrTimeout());
  }
  return base::Ok();
}

// Waits one slice at most for the socket to be ready; the caller tries again
// and looks at Close and the deadline then.
base::Status Wait(Guarded& g, Direction d) {
  int timeout;
  {
    std::lock_guard lock(g.mu_);
    if (g.closed_) return base::Fail(ErrClosed());
    timeout = PollTimeout(g.deadline_[d]);
  }
  if (timeout == 0) return base::Fail(ErrTimeout());
  if (timeout < 0 || timeout > kSliceMs) timeout = kSliceMs;
  WSAPOLLFD p{};
  p.fd = g.s_;
  p.events = d == kRead ? POLLRDNORM : POLLWRNORM;
  if (WSAPoll(&p, 1, timeout) == SOCKET_ERROR) {
    if (g.closed()) return base::Fail(ErrClosed());
    return base::Fail(base::WindowsError(DWORD(WSAGetLastError()), "poll"));
  }
  return base::Ok();
}

base::Status SetDeadline(Guarded& g, Direction d, base::Clock::time_point t) {
  std::lock_guard lock(g.mu_);
  if (g.closed_) return base::Fail(ErrClosed());
  g.deadline_[d] = t;
  return base::Ok();
}

class WindowsConn final : public TcpConn {
 public:
  explicit WindowsConn(SOCKET s) : g_(s) {
    remote_ = SockName(s, true);
    local_ = SockName(s, false);
  }

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    Inside in(g_);
    if (!in.ok) return base::Fail(ErrClosed());
    const int want = int(std::min<size_t>(out.size(), 1 << 30));
    for (;;) {
      if (auto st = CheckDeadline(g_, kRead); !st) return base::Fail(st.error());
      const int n = recv(g_.s_, reinterpret_cast<char*>(out.data()), want, 0);
      if (n > 0) return size_t(n);
      if (n == 0) {
        if (out.empty()) return size_t(0);
        return base::Fail(g_.closed() ? ErrClosed() : ErrEndOfStream());
      }
      const int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) {
        if (g_.closed()) return base::Fail(ErrClosed());
        return base::Fail(base::WindowsError(DWORD(err), "read"));
      }
      if (auto st = Wait(g_, kRead); !st) return base::Fail(st.error());
    }
  }

  base::Status Write(std::initializer_list<std::span<const uint8_t>> parts) override {
    Inside in(g_);
    if (!in.ok) return base::Fail(ErrClosed());
    std::vector<WSABUF> bufs;
    for (auto p : parts) {
      // WSABUF lengths are 32-bit; larger parts go as several buffers.
      for (size_t at = 0; at < p.size();) {
        const size_t n = std::min<size_t>(p.size() - at, 1u << 30);
        bufs.push_back({ULONG(n), reinterpret_cast<char*>(const_cast<uint8_t*>(p.data() + at))});
        at += n;
      }
    }
    size_t first = 0;
    while (first < bufs.size()) {
      if (auto st = CheckDeadline(g_, kWrite); !st) return base::Fail(st.error());
      DWORD sent = 0;
      if (WSASend(g_.s_, bufs.data() + first, DWORD(bufs.size() - first), &sent, 0, nullptr, nullptr) != 0) {
        const int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK) {
          if (g_.closed()) return base::Fail(ErrClosed());
          return base::Fail(base::WindowsError(DWORD(err), "write"));
        }
        if (auto st = Wait(g_, kWrite); !st) return base::Fail(st.error());
        continue;
      }
      size_t left = sent;
      while (first < bufs.size() && left >= bufs[first].len) left -= bufs[first++].len;
      if (first < bufs.size()) {
        bufs[first].buf += left;
        bufs[first].len -= ULONG(left);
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
    return SetOpt(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "no-delay");
  }
  base::Status SetSendBuffer(int bytes) override { return SetOpt(SOL_SOCKET, SO_SNDBUF, bytes, "send buffer"); }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

 private:
  base::Status SetOpt(int level, int name, int value, const char* what) {
    Inside in(g_);
    if (!in.ok) return base::Fail(ErrClosed());
    if (setsockopt(g_.s_, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
      return base::Fail(base::WindowsError(DWORD(WSAGetLastError()), std::string("set ") + what));
    }
    return base::Ok();
  }

  Guarded g_;
  std::string remote_, local_;
};

class WindowsListener final : public TcpListener {
 public:
  explicit WindowsListener(SOCKET s) : g_(s) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    local_ = AddrText(ss);
    port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }

  base::Result<std::unique_ptr<TcpConn>> Accept() override {
    Inside in(g_);
    if (!in.ok) return base::Fail(ErrClosed());
    for (;;) {
      if (g_.closed()) return base::Fail(ErrClosed());
      SOCKET s = accept(g_.s_, nullptr, nullptr);
      if (s != INVALID_SOCKET) {
        if (!SetNonBlocking(s)) {
          const int err = WSAGetLastError();
          closesocket(s);
          return base::Fail(base::WindowsError(DWORD(err), "accept"));
        }
        return std::unique_ptr<TcpConn>(std::make_unique<WindowsConn>(s));
      }
      const int err = WSAGetLastError();
      if (err == WSAECONNRESET) continue;
      if (err != WSAEWOULDBLOCK) {
        if (g_.closed()) return base::Fail(ErrClosed());
        return base::Fail(base::WindowsError(DWORD(err), "accept"));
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
  if (r != 0) return base::Fail(base::WindowsError(DWORD(r), "lookup " + hp.host));
  return std::unique_ptr<addrinfo, AddrInfoFree>(res);
}

base::Result<SOCKET> BoundSocket(int family, const sockaddr* addr, int len, std::string_view address) {
  SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    return base::Fail(base::WindowsError(DWORD(WSAGetLastError()), "listen tcp", address));
  }
  // No other socket may take the port while this one holds it.
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (family == AF_INET6) {
    DWORD off = 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  if (bind(s, addr, len) != 0 || listen(s, SOMAXCONN) != 0 || !SetNonBlocking(s)) {
    const int err = WSAGetLastError();
    closesocket(s);
    return base::Fail(base::WindowsError(DWORD(err), "listen tcp", address));
  }
  return s;
}

}  // namespace

base::Result<std::unique_ptr<TcpListener>> ListenTcp(std::string_view address) {
  if (auto st = Startup(); !st) return base::Fail(st.error());
  auto hp = socket_internal::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  if (hp->host.empty()) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(u_short(hp->port));
    auto s = BoundSocket(AF_INET6, reinterpret_cast<sockaddr*>(&a), sizeof a, address);
    if (s) return std::unique_ptr<TcpListener>(std::make_unique<WindowsListener>(*s));
    hp->host = "0.0.0.0";
  }
  auto ai = Resolve(*hp, true);
  if (!ai) return base::Fail(ai.error());
  const addrinfo* a = ai->get();
  auto s = BoundSocket(a->ai_family, a->ai_addr, int(a->ai_addrlen), address);
  if (!s) return base::Fail(s.error());
  return std::unique_ptr<TcpListener>(std::make_unique<WindowsListener>(*s));
}

base::Result<std::unique_ptr<TcpConn>> DialTcp(std::string_view address, base::Duration timeout) {
  if (auto st = Startup(); !st) return base::Fail(st.error());
  auto hp = socket_internal::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  auto ai = Resolve(*hp, false);
  if (!ai) return base::Fail(ai.error());
  const auto deadline = base::Clock::now() + timeout;
  base::Error last("dial tcp " + std::string(address) + ": no address");
  for (const addrinfo* a = ai->get(); a != nullptr; a = a->ai_next) {
    SOCKET s = socket(a->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET || !SetNonBlocking(s)) {
      last = base::WindowsError(DWORD(WSAGetLastError()), "dial tcp", address);
      if (s != INVALID_SOCKET) closesocket(s);
      continue;
    }
    int err = 0;
    if (connect(s, a->ai_addr, int(a->ai_addrlen)) != 0) {
      err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        WSAPOLLFD p{};
        p.fd = s;
        p.events = POLLWRNORM;
        const int r = WSAPoll(&p, 1, PollTimeout(deadline));
        if (r == 0) {
          closesocket(s);
          return base::Fail(ErrTimeout());
        }
        int len = sizeof err;
        err = r < 0 ? WSAGetLastError() : 0;
        if (r > 0) getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      }
    }
    if (err != 0) {
      closesocket(s);
      last = base::WindowsError(DWORD(err), "dial tcp", address);
      continue;
    }
    return std::unique_ptr<TcpConn>(std::make_unique<WindowsConn>(s));
  }
  return base::Fail(last);
}

}  // namespace quillmere::wire

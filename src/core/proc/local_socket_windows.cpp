#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#include <aclapi.h>
#include <windows.h>

#include <cstring>
#include <string_view>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/base/format.h"
#include "core/base/windows_text.h"
#include "core/proc/internal/local.h"
#include "core/proc/local_socket.h"
#include "core/proc/proc.h"

namespace quillmere::proc::local {
namespace {

SOCKET Sock(intptr_t h) { return static_cast<SOCKET>(h); }

void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    (void)WSAStartup(MAKEWORD(2, 2), &data);
  });
}

base::Error SocketError(const char* op, const std::string& path = {}) {
  return base::Error::FromSystem(std::error_code(WSAGetLastError(), std::system_category()), op, path);
}

// A Unix-domain socket that can't even be made, for want of neither handles
// nor memory: this Windows has none (before 10 1803, and wine), and the
// system's own text for the code is often empty.
base::Error MakeSocketError(int code, const std::string& path) {
  if (code == WSAEMFILE || code == WSAENOBUFS)
    return base::Error::FromSystem(std::error_code(code, std::system_category()), "socket", path);
  return base::Error(base::Sprintf("socket %s: this Windows has no Unix-domain sockets (error %d)", path, code));
}

using base::Wide;

// Waits until the socket can be read (or written); ErrTimeout past the deadline.
base::Status WaitFor(SOCKET s, bool write, Deadline deadline) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{};
  timeval* limit = nullptr;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::microseconds(0);
    tv.tv_sec = static_cast<long>(left.count() / 1'000'000);
    tv.tv_usec = static_cast<long>(left.count() % 1'000'000);
    limit = &tv;
  }
  int n = select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, limit);
  if (n > 0) return base::Ok();
  if (n == 0) return base::Fail(base::ErrTimeout());
  return base::Fail(SocketError("select"));
}

base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path)
    return base::Fail("the socket's path is too long: " + path);
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// The SID of a token's user, or of its default owner.
std::vector<BYTE> TokenSid(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD size = 0;
  GetTokenInformation(token, cls, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buf(size);
  if (!GetTokenInformation(token, cls, buf.data(), size, &size)) return {};
  PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                              : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
  if (sid == nullptr || !IsValidSid(sid)) return {};
  std::vector<BYTE> copy(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
  return copy;
}

}  // namespace

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) closesocket(Sock(handle_));
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

Conn::~Conn() {
  if (handle_ != -1) closesocket(Sock(handle_));
}

base::Result<size_t> Conn::Read(char* buf, size_t n, Deadline deadline) const {
  // Waits in slices: a shutdown from another thread is not sure to wake select.
  for (;;) {
    if (shut_) return size_t{0};
    const auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    const bool last = deadline && *deadline <= slice;
    base::Status s = WaitFor(Sock(handle_), false, last ? deadline : Deadline(slice));
    if (s) break;
    if (!s.error().Is(base::ErrTimeout()) || last) return base::Fail(s.error());
  }
  int got = recv(Sock(handle_), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (got >= 0) return static_cast<size_t>(got);
  return base::Fail(SocketError("read"));
}

base::Status Conn::Write(std::string_view data, Deadline deadline) const {
  size_t done = 0;
  while (done < data.size()) {
    if (base::Status s = WaitFor(Sock(handle_), true, deadline); !s) return s;
    int n = send(Sock(handle_), data.data() + done, static_cast<int>(std::min<size_t>(data.size() - done, 1 << 30)), 0);
    if (n < 0) return base::Fail(SocketError("write"));
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

void Conn::Shutdown() const {
  shut_ = true;
  if (handle_ != -1) shutdown(Sock(handle_), SD_BOTH);
}

bool Conn::PeerIsUs() const { return internal::PeerIsUs(handle_); }

base::Result<Conn> Dial(const std::string& path, std::chrono::milliseconds) {
  StartWinsock();
  auto addr = Address(path);
  if (!addr) return base::Fail(addr.error());
  SOCKET s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return base::Fail(MakeSocketError(WSAGetLastError(), path));
  Conn conn(static_cast<intptr_t>(s));
  // A local connect is answered at once or refused; it does not wait.
  if (connect(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return base::Fail(SocketError("dial unix", path));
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
  DeleteFileW(Wide(path).c_str());
  // The folder is owner-only; the socket file inherits that.
  boost::system::error_code ec;
  const char* op = "socket";
  acceptor.open(ep->protocol(), ec);
  if (!ec) {
    op = "listen unix";
    acceptor.bind(*ep, ec);
  }
  if (!ec) acceptor.listen(64, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (std::string_view(op) == "socket") return base::Fail(MakeSocketError(ec.value(), path));
    return base::Fail(base::Error::FromSystem(std::error_code(ec.value(), std::system_category()), op, path));
  }
  return base::Ok();
}

// Sockets are not inherited unless asked for.
void NotInherited(intptr_t) {}

bool PeerIsUs(intptr_t handle) {
  // The peer's process id (SIO_AF_UNIX_GETPEERPID), then its token's user.
  ULONG pid = 0;
  DWORD bytes = 0;
  if (WSAIoctl(Sock(handle), SIO_AF_UNIX_GETPEERPID, nullptr, 0, &pid, sizeof pid, &bytes, nullptr, nullptr) != 0 ||
      bytes != sizeof pid || pid == 0)
    return false;
  return proc::SameUser(static_cast<int>(pid));
}

}  // namespace internal

bool OwnedByUs(const std::string& path) {
  HANDLE file = CreateFileW(Wide(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD got = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  CloseHandle(file);
  if (got != ERROR_SUCCESS || owner == nullptr) {
    if (sd) LocalFree(sd);
    return false;
  }
  bool ours = false;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    // What this user creates is owned by the user, or, in an elevated
    // process, by the token's default owner.
    for (TOKEN_INFORMATION_CLASS cls : {TokenUser, TokenOwner}) {
      std::vector<BYTE> sid = TokenSid(token, cls);
      if (!sid.empty() && EqualSid(owner, sid.data())) ours = true;
    }
    CloseHandle(token);
  }
  LocalFree(sd);
  return ours;
}

}  // namespace quillmere::proc::local

#pragma once
// TCP sockets as the link needs them: blocking calls bounded by deadlines,
// and a Close from any task that ends the calls pending on other tasks. The
// platform's socket code lives in socket_linux.cpp and socket_windows.cpp.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "wire/framer.h"

namespace quillmere::wire {

// One connected TCP socket. Read by one task at a time and written by one
// task at a time; Close and the deadline setters may come from any task.
class TcpConn : public Stream {
 public:
  // A deadline passing fails the pending or next call with ErrTimeout;
  // kNoDeadline clears it. Deadlines may move while a call is pending.
  virtual base::Status SetReadDeadline(base::Clock::time_point t) = 0;
  virtual base::Status SetWriteDeadline(base::Clock::time_point t) = 0;
  // Nagle's delay off, so small records leave at once.
  virtual base::Status SetNoDelay(bool on) = 0;
  virtual base::Status SetSendBuffer(int bytes) = 0;
  // "host:port", an IPv6 host in square brackets.
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
};

class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // The next connection; a Close from another task ends a pending Accept with ErrClosed.
  virtual base::Result<std::unique_ptr<TcpConn>> Accept() = 0;
  virtual base::Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual int Port() const = 0;
};

// address: "host:port", ":port" (every interface) or "[v6]:port".
base::Result<std::unique_ptr<TcpListener>> ListenTcp(std::string_view address);
base::Result<std::unique_ptr<TcpConn>> DialTcp(std::string_view address, base::Duration timeout);

namespace socket_internal {
struct HostPort {
  std::string host;  // without brackets; empty for every interface
  int port = 0;
};
base::Result<HostPort> SplitHostPort(std::string_view address);
// "host:port" with an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, int port);
// Milliseconds until the deadline for a poll, rounded up; -1 for none, 0 when passed.
int PollTimeout(base::Clock::time_point deadline);
}  // namespace socket_internal

}  // namespace quillmere::wire

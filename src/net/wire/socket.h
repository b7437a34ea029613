#pragma once
// TCP sockets as the link needs them, on Boost.Asio: each socket lives on an
// event loop (base::Loop), and its blocking calls are asynchronous operations
// on the loop that the calling task waits for. Deadlines bound them, and a
// Close from any task ends the calls pending on other tasks.
//
// A blocking call must never be made on a thread of the socket's own loop:
// it fails at once there rather than wait for itself. Sockets are closed and
// dropped before their loop ends.

#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/format.h"
#include "core/base/loop.h"
#include "net/wire/framer.h"

namespace quillmere::wire {

namespace socket_internal {
class TcpCore;
class ListenerCore;
}  // namespace socket_internal

// One connected TCP socket. Read by one task at a time and written by one
// task at a time; Close and the deadline setters may come from any task,
// also from the loop's threads.
class TcpConn final : public Stream {
 public:
  explicit TcpConn(std::shared_ptr<socket_internal::TcpCore> core);
  // Closes the socket.
  ~TcpConn() override;

  base::Result<size_t> Read(std::span<uint8_t> out) override;
  base::Status Write(std::initializer_list<std::span<const uint8_t>> parts) override;
  base::Status Close() override;

  // A deadline passing fails the pending or next call with base::ErrTimeout;
  // kNoDeadline clears it. Deadlines may move while a call is pending. A
  // write that passes its deadline is abandoned part way: the stream is
  // then only good for closing.
  base::Status SetReadDeadline(base::Clock::time_point t);
  base::Status SetWriteDeadline(base::Clock::time_point t);
  // Nagle's delay off, so small records leave at once.
  base::Status SetNoDelay(bool on);
  base::Status SetSendBuffer(int bytes);
  // "host:port", an IPv6 host in square brackets.
  std::string RemoteAddr() const;
  std::string LocalAddr() const;

  base::Loop& loop() const;
  const std::shared_ptr<socket_internal::TcpCore>& core() const { return core_; }

 private:
  std::shared_ptr<socket_internal::TcpCore> core_;
};

class TcpListener final {
 public:
  explicit TcpListener(std::shared_ptr<socket_internal::ListenerCore> core);
  ~TcpListener();

  // The next connection, on the listener's loop; a Close from another task
  // ends a pending Accept with base::ErrClosed.
  base::Result<std::unique_ptr<TcpConn>> Accept();
  base::Status Close();
  std::string LocalAddr() const;
  int Port() const;

 private:
  std::shared_ptr<socket_internal::ListenerCore> core_;
};

// address: "host:port", ":port" (every interface, both families where one
// socket serves both) or "[v6]:port". loop: where the listener and the
// connections it accepts live; null for base::Loop::Shared().
base::Result<std::unique_ptr<TcpListener>> ListenTcp(std::string_view address, base::Loop* loop = nullptr);
// Connects within the timeout, and the context's deadline when it is sooner.
// A cancelled context abandons the attempt at once with base::ErrCanceled,
// so a caller that stops never waits for an address that doesn't answer; a
// deadline passing fails with base::ErrTimeout.
base::Result<std::unique_ptr<TcpConn>> DialTcp(const base::Context& ctx, std::string_view address,
                                               base::Duration timeout, base::Loop* loop = nullptr);

namespace socket_internal {
struct HostPort {
  std::string host;  // without brackets; empty for every interface
  int port = 0;
};
base::Result<HostPort> SplitHostPort(std::string_view address);
// "host:port" with an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, int port);
}  // namespace socket_internal

}  // namespace quillmere::wire

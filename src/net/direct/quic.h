#pragma once
// The direct path's QUIC transport: ngtcp2 (the project's patched build) with
// GnuTLS on a UDP socket the caller owns. The transport runs on the sockets'
// loop (TransportLoop): a readable socket, the library's expiry as a timer,
// or a stream with something new to send wake it; it reads, drives every
// connection's timers and writes their packets. Callers block on
// connections and streams, or ask a stream to call them back.
//
// Datagrams whose first byte is below 0x40 are not QUIC (STUN, punches): they
// go to the transport's datagram handler instead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "net/direct/bbr/congestion.h"
#include "net/direct/identity.h"
#include "net/direct/udp_socket.h"

namespace quillmere::direct {

// Nanoseconds of the monotonic clock of the transport and the controller.
bbr::Time MonotonicNow();

inline constexpr std::string_view kAlpn = "quillmere-direct/1";

// Failures callers tell apart; deadlines answer base::ErrTimeout() and a
// closed transport base::ErrClosed().
const base::Error& ErrIdleTimeout();       // "timeout: no recent network activity"
const base::Error& ErrHandshakeTimeout();  // "timeout: handshake did not complete in time"
const base::Error& ErrPinMismatch();       // "direct: the other side's certificate isn't the one its description named"

// Carried by the failure of a connection closed with an application code.
struct ApplicationClose : base::ErrorDetail {
  ApplicationClose(uint64_t code, bool remote) : code(code), remote(remote) {}
  uint64_t code;
  bool remote;  // the other side sent it
};

struct ConnectionConfig {
  std::shared_ptr<const Identity> identity;
  Fingerprint pin{};  // the other side's certificate
  std::chrono::nanoseconds handshake_idle{std::chrono::seconds(5)};
  std::chrono::nanoseconds idle{std::chrono::seconds(15)};
  std::chrono::nanoseconds keep_alive{std::chrono::seconds(5)};
  // Absent: the library's own (Reno) controller.
  bbr::NewCongestionController new_congestion;
  uint64_t incoming_bidi_streams = 0;
};

struct ConnectionStats {
  std::chrono::nanoseconds rtt{0};
  uint64_t packets_sent = 0;
  uint64_t packets_lost = 0;
};

struct TransportCore;
struct ConnState;

// A connection's one bidirectional stream.
class Stream {
 public:
  Stream(std::shared_ptr<TransportCore> core, std::shared_ptr<ConnState> conn)
      : core_(std::move(core)), conn_(std::move(conn)) {}
  // At least one byte; wire::ErrEndOfStream once the other side finished.
  base::Result<size_t> Read(std::span<uint8_t> out);
  // Queues all of data, waiting for room until the write deadline.
  base::Status Write(std::span<const uint8_t> data);
  // Without waiting: what Read answers, or 0 while nothing came, and then
  // waiter is called once (on the transport's loop) when something might have.
  base::Result<size_t> TryRead(std::span<uint8_t> out, std::function<void()> waiter);
  // Without waiting: how much of data was queued, or 0 while the send buffer
  // is full, and then waiter is called once when room might have come.
  base::Result<size_t> TryWrite(std::span<const uint8_t> data, std::function<void()> waiter);
  base::Status SetReadDeadline(base::Clock::time_point t);
  base::Status SetWriteDeadline(base::Clock::time_point t);

 private:
  std::shared_ptr<TransportCore> core_;
  std::shared_ptr<ConnState> conn_;
};

class Connection {
 public:
  Connection(std::shared_ptr<TransportCore> core, std::shared_ptr<ConnState> conn)
      : core_(std::move(core)), conn_(std::move(conn)) {}
  ~Connection();

  base::Result<std::shared_ptr<Stream>> OpenStream(const base::Context& ctx);
  base::Result<std::shared_ptr<Stream>> AcceptStream(const base::Context& ctx);
  // The first close stands; later ones change nothing.
  void CloseWith(uint64_t code, std::string_view reason);
  ConnectionStats Stats() const;
  Endpoint Remote() const;
  // The controller the hook made, for checks; null on the library's own.
  const bbr::Controller* controller() const;

 private:
  std::shared_ptr<TransportCore> core_;
  std::shared_ptr<ConnState> conn_;
};

// Knobs of tests and benchmarks only.
struct TransportTesting {
  double drop_sent = 0;  // share of sent QUIC datagrams dropped at random
  size_t drop_larger_than = 0;  // sent datagrams above this size are dropped (a narrow path)
  std::shared_ptr<std::atomic<bool>> mute;  // while true, nothing is sent
};

class Transport {
 public:
  // Gets each datagram that is not QUIC, on the transport's loop; it must not block.
  using DatagramHandler = std::function<void(std::span<const uint8_t> datagram, const Endpoint& from)>;

  // Runs on socket, which must outlive the transport. Without a handler,
  // datagrams that are not QUIC are dropped.
  static base::Result<std::unique_ptr<Transport>> Start(UdpSocket& socket, TransportTesting testing = {},
                                                        DatagramHandler on_datagram = {});
  ~Transport();

  // Until the handshake completes, the connection fails or ctx is done.
  base::Result<std::shared_ptr<Connection>> Dial(const Endpoint& to, const ConnectionConfig& config,
                                                 const base::Context& ctx);
  // Accepts connections from now on, each with config.
  void Listen(const ConnectionConfig& config);
  void StopListening();
  // The next connection whose handshake completed.
  base::Result<std::shared_ptr<Connection>> Accept(const base::Context& ctx);

  base::Status SendDatagram(const Endpoint& to, std::span<const uint8_t> datagram);

  // Ends every connection; once it returns, no handler of the transport runs.
  // Later calls answer base::ErrClosed(). Not from the datagram handler.
  void Close();

 private:
  explicit Transport(std::shared_ptr<TransportCore> core) : core_(std::move(core)) {}
  std::shared_ptr<TransportCore> core_;
};

}  // namespace quillmere::direct

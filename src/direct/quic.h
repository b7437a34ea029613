#pragma once
// The direct path's QUIC transport: ngtcp2 (the project's patched build) with
// GnuTLS on a UDP socket the caller owns. One task per transport reads the
// socket, drives every connection's timers through the library's expiry and
// writes their packets; callers block on connections and streams.
//
// Datagrams whose first byte is below 0x40 are not QUIC (STUN, punches): they
// go to ReadDatagram instead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "direct/bbr/congestion.h"
#include "direct/identity.h"
#include "direct/udp_socket.h"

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
  // Runs on socket, which must outlive the transport.
  static base::Result<std::unique_ptr<Transport>> Start(UdpSocket& socket, TransportTesting testing = {});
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
  struct Datagram {
    base::Bytes data;
    Endpoint from;
  };
  // The next datagram that is not QUIC. From the first call on such datagrams
  // are kept (a short queue, dropping while full); before it they are dropped.
  base::Result<Datagram> ReadDatagram(const base::Context& ctx);

  // Ends every connection and the task; later calls answer base::ErrClosed().
  void Close();

 private:
  explicit Transport(std::shared_ptr<TransportCore> core) : core_(std::move(core)) {}
  std::shared_ptr<TransportCore> core_;
};

}  // namespace quillmere::direct

#pragma once
// The direct path's UDP socket: the one facility of the operating system the
// QUIC transport needs. Every such socket lives on one loop of a single
// thread, which drives all the process's direct paths: an idle path costs no
// thread, and a busy one waits for no other task.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/base/error.h"

namespace quillmere::direct {

// An IP address (IPv4 kept in its IPv4-mapped IPv6 form) with a UDP port.
struct Endpoint {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;

  static Endpoint V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
  bool IsV4() const;
  // Dotted decimal for IPv4, the compressed form for IPv6.
  std::string AddressText() const;
  // "1.2.3.4:5" or "[::1]:5".
  std::string String() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The loop of every direct socket and transport: one thread, from the first
// use until the process's statics go.
boost::asio::io_context& TransportLoop();

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;

  // loopback: bound to 127.0.0.1 only (tests); otherwise every interface of
  // both families where one socket can serve both. The system picks the port.
  static base::Result<std::unique_ptr<UdpSocket>> Open(bool loopback);

  virtual uint16_t LocalPort() const = 0;
  virtual base::Status SendTo(const Endpoint& to, std::span<const uint8_t> datagram) = 0;
  // Datagrams laid end to end in packed, their sizes in sizes, to one peer,
  // in as few system calls as the system allows. Those a full send buffer
  // cannot take are dropped, as the network would.
  virtual base::Status SendMany(const Endpoint& to, std::span<const uint8_t> packed,
                                std::span<const uint16_t> sizes) = 0;
  // One waiting datagram, or nullopt when none waits. A socket read with
  // ReceiveMany is read with it only.
  struct Received {
    size_t size = 0;
    Endpoint from;
    size_t at = 0;  // where it lies in the buffer, for ReceiveMany
  };
  virtual base::Result<std::optional<Received>> TryReceive(std::span<uint8_t> buffer) = 0;
  // The datagrams that wait, as many as the buffer holds, appended to got
  // (none when none waits). A buffer of at least 64 KiB reads many at once.
  virtual base::Status ReceiveMany(std::span<uint8_t> buffer, std::vector<Received>& got) = 0;
  // Calls ready once, on TransportLoop(), when a datagram waits or the socket
  // failed or closed. One wait at a time.
  virtual void WhenReadable(std::function<void()> ready) = 0;
  virtual void Close() = 0;
};

}  // namespace quillmere::direct

#pragma once
// Many datagrams in one system call, where the system has the calls: on Linux
// one buffer cut into equal segments by the kernel (UDP_SEGMENT) or else one
// call for many messages (sendmmsg), and on receipt segments the kernel
// joined (UDP_GRO) read many at a time (recvmmsg). Elsewhere every call says
// it has no such way, and the socket sends and reads one datagram at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace quillmere::direct::batch {

using boost::asio::ip::udp;
using boost::system::error_code;

// Asks the kernel to join arriving datagrams of one flow; true when it will.
bool EnableJoining(udp::socket& s);

// Whether this system can send a batch at all (after a refusal it stops asking).
struct SendWays {
  bool segments = true;  // UDP_SEGMENT
  bool messages = true;  // sendmmsg
};

// Sends the datagrams laid end to end in packed, their sizes in sizes, to
// one peer. Returns how many went out (a full send buffer stops it short;
// the rest are dropped, as the network would), or nullopt when the system
// has no batch call left in ways.
std::optional<size_t> Send(udp::socket& s, const udp::endpoint& to, std::span<const uint8_t> packed,
                           std::span<const uint16_t> sizes, SendWays& ways, error_code& ec);

struct Piece {
  size_t at = 0, size = 0;  // where in the buffer
  udp::endpoint from;
};

// Reads the datagrams that wait into buffer, in slots of slot bytes (the
// largest datagram, or a joined run of them, that fits), appending each
// datagram to got with joined runs cut apart again. Returns false when the
// system has no batch call; would_block in ec when nothing waits.
bool Receive(udp::socket& s, std::span<uint8_t> buffer, size_t slot, std::vector<Piece>& got, error_code& ec);

}  // namespace quillmere::direct::batch

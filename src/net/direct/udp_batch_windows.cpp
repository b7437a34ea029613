#include "net/direct/udp_batch.h"

namespace quillmere::direct::batch {

// The transport sends and reads one datagram at a time here.
bool EnableJoining(udp::socket&) { return false; }

std::optional<size_t> Send(udp::socket&, const udp::endpoint&, std::span<const uint8_t>, std::span<const uint16_t>,
                           SendWays&, error_code&) {
  return std::nullopt;
}

bool Receive(udp::socket&, std::span<uint8_t>, size_t, std::vector<Piece>&, error_code&) { return false; }

}  // namespace quillmere::direct::batch

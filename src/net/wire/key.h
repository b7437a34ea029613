#pragma once

#include <array>
#include <cstdint>

namespace quillmere::wire {

// The link's 32-byte values: keys, proofs, X25519 scalars and points.
using Key32 = std::array<uint8_t, 32>;

}  // namespace quillmere::wire

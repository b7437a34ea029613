#pragma once
// Pairing by a short code without letting an eavesdropper test guesses: both
// sides map the code onto Curve25519 (Elligator 2), exchange one X25519 share
// each inside the hellos, and only equal codes give equal shared secrets.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/error.h"
#include "net/wire/key.h"

namespace quillmere::wire {

// The generator (a u-coordinate, little-endian) for this code, this client's
// 16-byte device id and this handshake's 32-byte nonce.
Key32 CPaceGenerator(std::string_view code, std::span<const uint8_t> device_id,
                     std::span<const uint8_t> nonce);

// RFC 7748 scalar multiplication. A wrong length fails as the lengths say; an
// all-zero result fails with "cpace: a low-order share".
base::Result<Key32> X25519(std::span<const uint8_t> scalar, std::span<const uint8_t> point);

// The pre-shared key mode 2 hands to the key schedule.
Key32 CPacePSK(std::span<const uint8_t> k);

// Compared by identity: the all-zero X25519 result.
const base::Error& ErrLowOrderShare();

namespace cpace_internal {
// Steps 2 to 4 of the generator on a 64-byte digest: reduction modulo p, then
// the map. Exposed so tests can reach inputs no hash would give on demand.
Key32 MapDigest(std::span<const uint8_t, 64> digest);
}  // namespace cpace_internal

}  // namespace quillmere::wire

#pragma once
// Key agreement: ephemeral P-256 keys for the link handshake and X25519 for
// CPace, each OpenSSL key behind an owning type so that none can leak on an
// early return.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/evp.h>

#include "core/base/error.h"

namespace quillmere::crypto {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An ephemeral P-256 key pair drawn from crypto::Random.
struct P256Key {
  Pkey key;
  std::array<uint8_t, 65> pub;  // uncompressed: 0x04, X, Y
};
base::Result<P256Key> GenerateP256();
// Strict decoding of an uncompressed point: 65 bytes, 0x04, on the curve.
base::Result<Pkey> DecodeP256(std::span<const uint8_t> pub);
// The X coordinate of the shared point.
base::Result<std::array<uint8_t, 32>> EcdhP256(EVP_PKEY* priv, EVP_PKEY* peer);

// Compared by identity: an X25519 result of all zeros, from a point of low order.
const base::Error& ErrLowOrderPoint();  // "x25519: a low-order point"

// RFC 7748 scalar multiplication of a u-coordinate. A wrong length fails as
// the lengths say ("bad scalar length: 33, expected 32").
base::Result<std::array<uint8_t, 32>> X25519(std::span<const uint8_t> scalar, std::span<const uint8_t> point);

}  // namespace quillmere::crypto

#pragma once
// Digests, HMAC, HKDF and the constant-time comparison of secrets.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/base/error.h"

namespace quillmere::crypto {

using Digest256 = std::array<uint8_t, 32>;
using Digest512 = std::array<uint8_t, 64>;

// Hashes the parts one after another, as if they were one string.
Digest256 Sha256(std::initializer_list<std::span<const uint8_t>> parts);
Digest512 Sha512(std::initializer_list<std::span<const uint8_t>> parts);
Digest256 HmacSha256(std::span<const uint8_t> key,
                     std::initializer_list<std::span<const uint8_t>> parts);
// RFC 5869 with SHA-256; out.size() bytes of output keying material (at most
// 255 * 32, or it fails).
base::Status HkdfSha256(std::span<const uint8_t> secret, std::span<const uint8_t> salt,
                        std::span<const uint8_t> info, std::span<uint8_t> out);

// SHA-256 of a stream fed in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::span<const uint8_t> data);
  // The digest of everything fed since the start or the last Reset.
  Digest256 Final();
  void Reset();

 private:
  void* ctx_;
};

// True when both are as long and equal, in time that does not depend on where they differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace quillmere::crypto

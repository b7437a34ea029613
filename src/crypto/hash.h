#pragma once
// Digests, HMAC, HKDF and the constant-time comparison of secrets.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/error.h"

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

// True when both are as long and equal, in time that does not depend on where they differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace quillmere::crypto

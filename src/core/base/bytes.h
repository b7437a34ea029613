#pragma once
// Byte strings: hex and base64 texts, big-endian fields, secure random bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/format.h"

namespace quillmere::base {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Lower-case hex.
std::string HexEncode(std::span<const uint8_t> data);
// Either case; fails on an odd length or a non-hex character.
Result<Bytes> HexDecode(std::string_view text);

// Standard (+/) or URL-safe (-_) alphabet, with or without "=" padding.
enum class Base64 { kStd, kStdRaw, kUrl, kUrlRaw };
std::string Base64Encode(std::span<const uint8_t> data, Base64 kind = Base64::kStd);
// Strict: the alphabet and padding of the kind, nothing else.
Result<Bytes> Base64Decode(std::string_view text, Base64 kind = Base64::kStd);

// Big-endian fields.
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
inline uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t GetU64(const uint8_t* p) { return uint64_t(GetU32(p)) << 32 | GetU32(p + 4); }

// Fills out from the system's secure random source; never fails silently
// (a source that cannot be read ends the process, as nothing safe can go on).
void SecureRandom(std::span<uint8_t> out);
Bytes SecureRandomBytes(size_t n);

}  // namespace quillmere::base

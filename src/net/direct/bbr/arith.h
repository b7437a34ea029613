#pragma once
// Products of rates and times that would overflow 64 bits on fast or long
// paths: computed in 128 bits and saturated rather than wrapped.

#include <cstdint>
#include <limits>

namespace quillmere::direct::bbr::internal {

// a × b / c, at most the largest uint64; c is not 0.
inline uint64_t MulDivU(uint64_t a, uint64_t b, uint64_t c) {
  const unsigned __int128 r = (unsigned __int128)a * b / c;
  return r > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(r);
}

// a × b / c for a, b, c not negative, at most the largest int64; c is not 0.
inline int64_t MulDivS(int64_t a, uint64_t b, int64_t c) {
  const unsigned __int128 r = (unsigned __int128)uint64_t(a) * b / uint64_t(c);
  return r > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(r);
}

// A float product of non-negative factors truncated to an integer, saturated.
inline uint64_t TruncU(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(v);
}
inline int64_t TruncS(double v) {
  if (!(v > 0)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return int64_t(v);
}

}  // namespace quillmere::direct::bbr::internal

#pragma once
// Times and durations that come from outside (a peer's record, a relay
// message, a stored file, an agent's file) as counts of some unit.
//
// Duration and Time count nanoseconds in 64 bits, so a count of milliseconds
// beyond about 292 years overflows on the way in: undefined behaviour, and in
// practice a time in the far past or a crash under the sanitizers. Every such
// count goes through these, and a count out of range is the caller's to
// refuse or to replace, never to wrap.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

#include "core/base/format.h"

namespace quillmere::base {

// `count` units (std::chrono::milliseconds, seconds, ...) as a Duration, or
// nothing when Duration can't hold it.
template <class Unit>
constexpr std::optional<Duration> CheckedDuration(int64_t count) {
  constexpr int64_t per = std::chrono::duration_cast<Duration>(Unit(1)).count();
  static_assert(per >= 1, "a unit finer than Duration's");
  constexpr int64_t most = Duration::max().count() / per;
  if (count > most || count < -most) return std::nullopt;
  return Duration(count * per);
}

// The same for a count written as a floating-point number, cut towards zero
// to whole units; nothing for one that is not finite.
template <class Unit>
std::optional<Duration> CheckedDuration(double count) {
  if (!std::isfinite(count)) return std::nullopt;
  const double whole = std::trunc(count);
  // 2^63 is the first double outside int64_t; CheckedDuration refuses what is
  // beyond Duration below that.
  if (!(std::fabs(whole) < 9223372036854775808.0)) return std::nullopt;
  return CheckedDuration<Unit>(static_cast<int64_t>(whole));
}

// A Unix time written as `count` units since 1970, or nothing when Time can't
// hold it.
template <class Unit, class Count>
std::optional<Time> CheckedUnixTime(Count count) {
  auto d = CheckedDuration<Unit>(count);
  if (!d) return std::nullopt;
  return Time(*d);
}

}  // namespace quillmere::base

/*
 * Checks the conversion of outside counts to Duration and Time, mostly through a table of boundary
 * values. Counts that fit must come back exact, and those out of range or not finite must come
 * back empty.
 */
#include "core/base/time_units.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillmere::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(CheckedDuration, HoldsWhatFitsAndRefusesTheRest) {
  // 9223372036854775807 / 1000000 gives 9223372036854 whole milliseconds; one more would need
  // 9223372036855000000 nanoseconds, past the 64-bit limit.
  constexpr int64_t kMostMillis = std::numeric_limits<int64_t>::max() / 1'000'000;
  // The rows reach different checks: 1e19 is stopped before the cast to int64_t, while kMostMillis
  // + 1 fails the integer limit. The accepted range is symmetric, so the lowest nanosecond count
  // let through is the minimum plus one.
  struct Case {
    const char* name;
    std::optional<Duration> got;
    std::optional<Duration> want;
  } cases[] = {
      {"zero", CheckedDuration<milliseconds>(int64_t(0)), Duration(0)},
      {"a time in milliseconds", CheckedDuration<milliseconds>(int64_t(1'800'000'000'000)),
       milliseconds(1'800'000'000'000)},
      {"the last millisecond held", CheckedDuration<milliseconds>(kMostMillis), milliseconds(kMostMillis)},
      {"and one more", CheckedDuration<milliseconds>(kMostMillis + 1), std::nullopt},
      {"far back", CheckedDuration<milliseconds>(-kMostMillis - 1), std::nullopt},
      {"the largest integer", CheckedDuration<milliseconds>(std::numeric_limits<int64_t>::max()), std::nullopt},
      {"the smallest integer", CheckedDuration<seconds>(std::numeric_limits<int64_t>::min()), std::nullopt},
      {"nanoseconds always fit", CheckedDuration<nanoseconds>(std::numeric_limits<int64_t>::min() + 1),
       nanoseconds(std::numeric_limits<int64_t>::min() + 1)},
      {"a float cut to whole units", CheckedDuration<milliseconds>(2.9), milliseconds(2)},
      {"a negative float cut towards zero", CheckedDuration<seconds>(-2.9), seconds(-2)},
      {"a float beyond", CheckedDuration<milliseconds>(1e19), std::nullopt},
      {"a float far beyond", CheckedDuration<seconds>(-1e300), std::nullopt},
      {"2^63 nanoseconds", CheckedDuration<nanoseconds>(9223372036854775808.0), std::nullopt},
      {"not a number", CheckedDuration<seconds>(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {"infinity", CheckedDuration<seconds>(std::numeric_limits<double>::infinity()), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(CheckedUnixTime<milliseconds>(int64_t(1'700'000'000'123)), Time(milliseconds(1'700'000'000'123)));
  // 9.3e15 fits int64_t and passes the floating-point check, but is then refused as more than
  // about 9.22e12 milliseconds.
  EXPECT_EQ(CheckedUnixTime<milliseconds>(9.3e15), std::nullopt);
}

}  // namespace
}  // namespace quillmere::base

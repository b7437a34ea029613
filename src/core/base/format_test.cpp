/*
 * Pins the exact texts that the formatting functions write and the parsers accept. Durations and
 * times are checked in both directions, with malformed input in lists of its own. The padding,
 * integer and float helpers are reached only through Sprintf, so its combined format strings are
 * what covers them.
 */
#include "core/base/format.h"

#include <gtest/gtest.h>

namespace quillmere::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The cases touch every unit from ns to h, the switch to the compound form at one second, and a
// negative value.
TEST(FormatDuration, PrintsLikeTheSystemsTexts) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {seconds(0), "0s"},
      {seconds(10), "10s"},
      {minutes(1), "1m0s"},
      {hours(24), "24h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {milliseconds(1500), "1.5s"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(999), "999ns"},
      {-minutes(2), "-2m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// ".5h" shows that the digits before the dot may be missing, and "0" that zero needs no unit.
TEST(ParseDuration, ReadsUnitsAndFractions) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"15m", minutes(15)},       {"8h", hours(8)},          {"1h30m", minutes(90)},
      {"1.5s", milliseconds(1500)}, {"300ms", milliseconds(300)}, {"-2m", -minutes(2)},
      {"0", seconds(0)},          {"2us", microseconds(2)},  {".5h", minutes(30)},
      {"1\u00b5s", microseconds(1)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

// Messages are compared whole because they tell the failures apart: no number, no unit, unknown
// unit. The last case gets through the digit loop and fails only when its hours are set against
// the nanosecond limit.
TEST(ParseDuration, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"15", "time: missing unit in duration \"15\""},
      {"5 m", "time: unknown unit \" m\" in duration \"5 m\""},
      {"3d", "time: unknown unit \"d\" in duration \"3d\""},
      {"m", "time: invalid duration \"m\""},
      {"99999999999999h", "time: invalid duration \"99999999999999h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.message);
  }
}

TEST(RFC3339, FormatsUpToNineFractionDigitsAndReadsBack) {
  const Time t = Time(seconds(1700000000)) + nanoseconds(120000000);
  EXPECT_EQ(FormatRFC3339(t, true), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339(Time(seconds(1700000000)), true), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339(Time(seconds(0)) + nanoseconds(1), true), "1970-01-01T00:00:00.000000001Z");

  // Three spellings of one instant: 23:13:20 less one hour and 17:43:20 plus four and a half are
  // both 22:13:20 UTC, and ".120" equals ".12".
  for (const char* text : {"2023-11-14T22:13:20.12Z", "2023-11-14T23:13:20.12+01:00", "2023-11-14T17:43:20.120-04:30"}) {
    auto back = ParseRFC3339(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, t) << text;
  }
  // The text depends on the machine's time zone, so only the instant read back is compared.
  const Time local = Time(seconds(1750000000)) + nanoseconds(5);
  EXPECT_EQ(ParseRFC3339(FormatRFC3339(local)).value(), local);
  for (const char* bad : {"", "2023-11-14", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z",
                          "2023-11-14T22:13:20.1234567890Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

// U+200B and U+00A0 are valid UTF-8 but not printable, so they are escaped by number. U+E0001 lies
// above 0xFFFF and takes the eight-digit form, while the printable U+1F600 stays as it is.
TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
      {"\u200b\u00a0", "\"\\u200b\\u00a0\""},
      {"\xff", "\"\\xff\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\U000E0001", "\"\\U000e0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Sprintf, VerbsFlagsAndWidths) {
  EXPECT_EQ(Sprintf("link %s: ended (%v)", "phone", Error("EOF")), "link phone: ended (EOF)");
  EXPECT_EQ(Sprintf("%d device(s) paired", 3), "3 device(s) paired");
  EXPECT_EQ(Sprintf("size %q: %v", "12", Error("bad")), "size \"12\": bad");
  EXPECT_EQ(Sprintf("again in %s", seconds(30)), "again in 30s");
  EXPECT_EQ(Sprintf("%5d|%-5d|%05d|%x|%X|%08x", 42, 42, -42, 255, 255, 0xbeef), "   42|42   |-0042|ff|FF|0000beef");
  // 2.25 is exact in binary and so a true tie, which rounds to the even digit, 2.2.
  EXPECT_EQ(Sprintf("%.1f %.3f %v %v %v", 2.25, 1.0, 0.5, 8.0, 1e6), "2.2 1.000 0.5 8 1e+06");
  EXPECT_EQ(Sprintf("%t %v %c %%", true, false, 'x'), "true false x %");
  EXPECT_EQ(Sprintf("%-8s|%8s|%.2s", "ab", "cd", "efgh"), "ab      |      cd|ef");
  EXPECT_EQ(Sprintf("%x", std::string("\x01\xab", 2)), "01ab");
  // Both ends of the 64-bit ranges. The minimum is written as a subtraction because its magnitude
  // does not fit a signed literal.
  EXPECT_EQ(Sprintf("%d %d", uint64_t(18446744073709551615ull), int64_t(-9223372036854775807ll - 1)),
            "18446744073709551615 -9223372036854775808");
  EXPECT_EQ(Sprintf("%d and %s", 1), "1 and %!s(MISSING)");
}

TEST(Errorf, KeepsTheWrappedCauseReachable) {
  const Error root = Error::Sentinel("file already closed");
  const Error e = Errorf("copying the program to %s: %w", "C:\\x", root);
  EXPECT_EQ(e.message(), "copying the program to C:\\x: file already closed");
  // Is reaches the sentinel through the cause Errorf took from its arguments; the next check
  // passes no Error, so nothing matches.
  EXPECT_TRUE(e.Is(root));
  EXPECT_FALSE(Errorf("plain %d", 1).Is(root));
}

// Covers both switch points: 123456 against 1234567, and 0.0001 against 0.00001.
TEST(FormatShortest, ChoosesPlainOrExponentForm) {
  EXPECT_EQ(FormatShortest(0.1), "0.1");
  EXPECT_EQ(FormatShortest(123456), "123456");
  EXPECT_EQ(FormatShortest(1234567), "1.234567e+06");
  EXPECT_EQ(FormatShortest(0.0001), "0.0001");
  EXPECT_EQ(FormatShortest(0.00001), "1e-05");
  EXPECT_EQ(FormatShortest(-2.5), "-2.5");
}

}  // namespace
}  // namespace quillmere::base

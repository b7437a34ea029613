#include "core/base/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quillmere::base {
namespace {

// The local calendar time is the UTC one moved by the zone's offset, on both sides of a year's turn.
TEST(Clock, LocalTimeAgreesWithTheOffset) {
  using namespace std::chrono;
  for (const int64_t t : {int64_t(0), int64_t(1'704'067'199), int64_t(1'719'792'000), int64_t(4'102'444'800)}) {
    const sys_seconds local{seconds(t + UtcOffsetSeconds(t))};
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    const hh_mm_ss hms{local - day};
    const std::tm tm = LocalTime(t);
    EXPECT_EQ(tm.tm_year + 1900, int(ymd.year())) << t;
    EXPECT_EQ(tm.tm_mon + 1, int(unsigned(ymd.month()))) << t;
    EXPECT_EQ(tm.tm_mday, int(unsigned(ymd.day()))) << t;
    EXPECT_EQ(tm.tm_hour, hms.hours().count()) << t;
    EXPECT_EQ(tm.tm_min, hms.minutes().count()) << t;
    EXPECT_EQ(tm.tm_sec, hms.seconds().count()) << t;
  }
}

}  // namespace
}  // namespace quillmere::base

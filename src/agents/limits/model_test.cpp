/*
 * Checks the pure rules on windows and hits with fixed inputs: ids turned into names, lengths and
 * a sort order, models matched to windows, percentages and reset times rounded, and two sightings
 * of a hit merged. The tests share no state and touch no files or clock.
 */
#include "agents/limits/model.h"

#include <cmath>

#include <gtest/gtest.h>

namespace quillmere::agents::limits {
namespace {

TEST(Model, WindowNamesLengthsAndOrder) {
  struct Case {
    const char* id;
    const char* name;
    int64_t length;
  };
  // An "<n>m" id counts minutes: 300 * 60000 = 18000000 ms. Whole hours and days are named as
  // such, so 120 is "2-hour" while 90 stays in minutes. Ids without a usable length, such as "0m"
  // or one minute over 365 days, count as five hours.
  const Case cases[] = {
      {"seven_day", "Weekly", 604800000},
      {"five_hour", "5-hour", 18000000},
      {"five_hour_opus", "5-hour Opus", 18000000},
      {"seven_day_opus", "Weekly Opus", 604800000},
      {"five_hour_sonnet_4", "5-hour Sonnet 4", 18000000},
      {"300m", "5-hour", 18000000},
      {"45m", "45-minute", 2700000},
      {"90m", "90-minute", 5400000},
      {"120m", "2-hour", 7200000},
      {"2880m", "2-day", 172800000},
      {"0m", "0m", 18000000},
      {"525601m", "525601m", 18000000},
      {"m", "M", 18000000},
      {"limit", "Usage limit", 18000000},
      {"weird_window_id", "Weird window id", 18000000},
      {"a__b", "A  b", 18000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowName(c.id), c.name) << c.id;
    EXPECT_EQ(WindowLength(c.id), c.length) << c.id;
  }
  EXPECT_EQ(WindowForMinutes(300), "five_hour");
  EXPECT_EQ(WindowForMinutes(10080), "seven_day");
  EXPECT_EQ(WindowForMinutes(60), "60m");
  std::vector<Window> ws;
  // The id expected last comes first, so a sort that does nothing fails.
  for (const char* id : {"seven_day_sonnet", "seven_day", "seven_day_opus", "five_hour"}) {
    Window w;
    w.id = id;
    ws.push_back(w);
  }
  SortWindows(ws);
  EXPECT_EQ(ws[0].id, "five_hour");
  EXPECT_EQ(ws[1].id, "seven_day");
  EXPECT_EQ(ws[2].id, "seven_day_opus");
  EXPECT_EQ(ws[3].id, "seven_day_sonnet");
}

TEST(Model, CoversPercentAndBuckets) {
  EXPECT_TRUE(Covers("*", "seven_day_opus"));
  EXPECT_FALSE(Covers("claude-sonnet-4-5", "seven_day_opus"));
  EXPECT_TRUE(Covers("claude-opus-4-1", "seven_day_opus"));
  EXPECT_TRUE(Covers("claude-opus-4-1", "five_hour"));
  EXPECT_FALSE(Covers("claude-opus-4-1", "seven_day_sonnet"));
  // Without a model name, only windows not tied to a model are covered.
  EXPECT_TRUE(Covers("", "five_hour"));
  EXPECT_FALSE(Covers("", "seven_day_opus"));
  EXPECT_EQ(Percent(std::nan("")), 0);
  EXPECT_EQ(Percent(99.96), 100);
  // 12.25 is exact in binary, so this is a true half, and it goes up.
  EXPECT_EQ(Percent(12.25), 12.3);
  EXPECT_EQ(Percent(-3), 0);
  EXPECT_EQ(Percent(1500), 1000);
  // 1235000 ms / 600000 = 2.06, which is slot 2.
  EXPECT_EQ(Bucket(20 * 60000 + 35000, 12345), "2");
  // Without a reset time the slot comes from the time of the hit.
  EXPECT_EQ(Bucket(0, 2 * 3600000), "at2");
  EXPECT_EQ(UsageBucket(0), "none");
  const std::string a = AccountID("claude-code", "uuid-1");
  EXPECT_EQ(a.size(), std::string("claude-code:").size() + 16);
  EXPECT_EQ(HitID(a, "five_hour", 0, 2 * 3600000), "h" + Hex16(a + "|five_hour|at2"));
  // Pins the digest: ids are built from it, so another digest would give known hits new ids.
  EXPECT_EQ(Hex16("abc"), "ba7816bf8f01cfea");
}

TEST(Model, MergeKeepsTheEarliestStartLatestSightingAndMessageSource) {
  Hit stored{"h1", "acc", "five_hour", "5-hour", 1000, 5000, 90000, "message", false, 0};
  Hit earlier{"h0", "acc", "seven_day", "Weekly", 500, 0, 80000, "usage", false, 0};
  // The start at 500 beats 1000 and brings its window and reset along, while the later last
  // sighting, 5000, stays.
  ASSERT_TRUE(Merge(stored, earlier));
  EXPECT_EQ(stored.window, "seven_day");
  EXPECT_EQ(stored.resets_at, 80000);
  EXPECT_EQ(stored.at, 500);
  EXPECT_EQ(stored.last, 5000);
  EXPECT_EQ(stored.source, "message");
  Hit same = stored;
  EXPECT_FALSE(Merge(stored, same));
  // A sighting after the hit was declared over reopens it.
  stored.over = 6000;
  Hit later = stored;
  later.last = 7000;
  later.over = 0;
  ASSERT_TRUE(Merge(stored, later));
  EXPECT_EQ(stored.over, 0);
}

}  // namespace
}  // namespace quillmere::agents::limits

/*
 * Checks the display list and the picking rules on fixed monitors, without a desktop session or a
 * bus.
 */
#include "platform/linux/linuxscreen/monitors.h"

#include <gtest/gtest.h>

namespace quillmere::linuxscreen {
namespace {

// The primary is second, so a fallback to the primary and one to the first monitor give different
// answers. Neither has a name, so the list shows the connector instead.
const std::vector<Output> kTwo = {
    {.connector = "Meta-0", .w = 640, .h = 480, .pixels_wide = 640, .pixels_high = 480},
    {.connector = "Meta-1", .x = 640, .w = 800, .h = 600, .pixels_wide = 800, .pixels_high = 600, .primary = true},
};

TEST(Monitors, TheListShowsTheRecordedMonitorAndAnEmptyOneIsThePrimary) {
  auto list = DisplaysOf(kTwo, "");
  ASSERT_EQ(list.displays.size(), 2u);
  EXPECT_EQ(list.shown, 2u);
  EXPECT_EQ(list.displays[0].uuid, "Meta-0");
  EXPECT_EQ(list.displays[0].name, "Meta-0");
  EXPECT_EQ(list.displays[1].x, 640);
  EXPECT_TRUE(list.displays[1].main);
  EXPECT_EQ(DisplaysOf(kTwo, "Meta-0").shown, 1u);
  // A recorded monitor that went away: the screen cast records the primary again.
  EXPECT_EQ(DisplaysOf(kTwo, "Meta-7").shown, 2u);
  EXPECT_EQ(ShownConnector(kTwo, "Meta-7"), "Meta-1");
}

TEST(Monitors, AnAskPicksByUuidThenIdElseThePrimary) {
  struct Case {
    std::string_view uuid;
    uint32_t id;
    std::string want;
  } cases[] = {
      {"Meta-0", 0, "Meta-0"}, {"Meta-0", 2, "Meta-0"}, {"", 1, "Meta-0"}, {"", 2, "Meta-1"},
      {"", 0, "Meta-1"},       {"", 3, "Meta-1"},       {"HDMI-1", 1, "Meta-1"},
  };
  // The uuid beats the id, so Meta-0 with id 2 stays Meta-0. Ids 0 and 3 lie outside 1 to 2 and
  // give the primary.
  for (const Case& c : cases) {
    auto pick = PickOutput(kTwo, c.uuid, c.id);
    ASSERT_TRUE(pick) << c.uuid << " " << c.id;
    EXPECT_EQ(pick->connector, c.want) << c.uuid << " " << c.id;
  }
  // Even a plausible id gives nothing when there are no monitors.
  EXPECT_FALSE(PickOutput({}, "", 1));
  auto no_primary = kTwo;
  // With no primary left, the last fallback is the first monitor.
  no_primary[1].primary = false;
  EXPECT_EQ(PickOutput(no_primary, "", 0)->connector, "Meta-0");
}

}  // namespace
}  // namespace quillmere::linuxscreen

/*
 * Checks the record kind table through its three functions: Find for single bytes, All for the
 * table as a whole and Shown for log text. Several of the bytes sit at the end of a run or in a
 * gap, where a wrong first or last in the table would show.
 */
#include "core/protocol/kinds.h"

#include <gtest/gtest.h>

namespace quillmere::protocol {
namespace {

TEST(KindsTest, EveryByteFindsTheKindOrRunHoldingItAndGapsFindNothing) {
  struct Case {
    uint8_t byte;
    std::string_view name;  // empty: no kind
    Way way;
  };
  // 0x2B ends FILES_OUT and 0x2C follows it with no kind; 0x36 lies between kAppsOutLast (0x35)
  // and kDisplayList (0x37), 0x8F between kAppsLast (0x8E) and kDeckLayout (0x90).
  for (const Case& c : {Case{0x01, "HELLO", Way::kToPhone}, Case{0x19, "MIDI_OUT", Way::kToPhone},
                        Case{0x2B, "FILES_OUT", Way::kToPhone}, Case{0x2C, "", Way::kToPhone},
                        Case{0x33, "APPS_OUT", Way::kToPhone}, Case{0x36, "", Way::kToPhone},
                        Case{0x45, "VIEWPORT", Way::kToHost}, Case{0x7F, "FILES_IN", Way::kToHost},
                        Case{0x85, "APPS_IN", Way::kToHost}, Case{0x8F, "", Way::kToPhone},
                        Case{0xA2, "DIRECT_SWITCH", Way::kBoth}, Case{0xB0, "WORK_KIND", Way::kToPhone},
                        Case{0x00, "", Way::kToPhone}, Case{0xFF, "", Way::kToPhone}}) {
    const Kind* k = Find(c.byte);
    if (c.name.empty()) {
      EXPECT_EQ(k, nullptr) << int(c.byte);
      continue;
    }
    ASSERT_NE(k, nullptr) << int(c.byte);
    EXPECT_EQ(k->name, c.name);
    EXPECT_EQ(k->way, c.way) << c.name;
  }
}

TEST(KindsTest, NamesAreUniqueAndLogsShowThemWithTheByte) {
  for (const Kind& a : All()) {
    for (const Kind& b : All()) {
      // Compared by address, so that an entry isn't held against itself.
      if (&a != &b) {
        EXPECT_NE(a.name, b.name);
      }
    }
  }
  EXPECT_EQ(Shown(kDeckLayout), "DECK_LAYOUT 0x90");
  EXPECT_EQ(Shown(0x2C), "0x2C");
  EXPECT_EQ(Shown(kAppsNone), "APPS_IN 0x8E");
}

}  // namespace
}  // namespace quillmere::protocol

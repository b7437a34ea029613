#include "agents/resume/presence.h"

#include <gtest/gtest.h>

namespace quillmere::agents::resume {
namespace {

TEST(PresenceTest, IdleTimeAcrossTheTickCountersWrap) {
  EXPECT_EQ(TicksBetween(1000, 6000), std::chrono::milliseconds(5000));
  EXPECT_EQ(TicksBetween(0xFFFFF000u, 0x00000800u), std::chrono::milliseconds(0x1800));
}

}  // namespace
}  // namespace quillmere::agents::resume

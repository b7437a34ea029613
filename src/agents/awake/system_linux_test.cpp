#include "agents/awake/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmere::agents::awake {
namespace {

// Where logind answers, a real idle inhibitor is taken and let go; where it
// doesn't (no system bus, as in most containers), Hold says why.
TEST(LinuxSystemTest, HoldsAnInhibitorOrSaysWhyNot) {
  auto sys = SystemPower("Quillmere's tests keep this computer awake");
  if (base::Status st = sys->Hold(true); st) {
    EXPECT_TRUE(sys->Hold(true));  // held already
    EXPECT_TRUE(sys->Hold(false));
  } else {
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("logind won't keep this computer awake: "));
  }
  sys->Close();
  const Power p = sys->PowerNow();
  EXPECT_LE(p.percent, 100);
}

}  // namespace
}  // namespace quillmere::agents::awake

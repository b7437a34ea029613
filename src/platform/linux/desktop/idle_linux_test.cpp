#include "platform/linux/desktop/idle.h"

#include <gtest/gtest.h>

#include "core/base/temp_dir_testing.h"
#include "platform/linux/desktop/desktop.h"
#include "platform/linux/desktop/session_testing.h"

namespace quillmere::desktop {
namespace {

// The compositor's idle monitor answers in the session; the screen saver,
// where something serves it, says it is off.
TEST(DesktopIdle, TheSessionSaysHowLongItsUserIsIdle) {
  base::TempDir tmp("qm-desktop-idle");
  Config config = TestConfig();
  config.parent = tmp.path();
  QM_START_DESKTOP(d, config);
  const auto [idle, told] = IdleTime(*d);
  EXPECT_TRUE(told);
  EXPECT_GE(idle.count(), 0);
  const auto [active, known] = ScreenSaverActive(*d);
  if (known) {
    EXPECT_FALSE(active);
  }
}

}  // namespace
}  // namespace quillmere::desktop

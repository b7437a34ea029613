#include <gtest/gtest.h>

#include "features/apps/focus.h"

namespace quillmere::apps {
namespace {

// The desktop's own focus reads the foreground window and stops its hook thread when it goes.
TEST(DesktopFocus, ReadsTheForegroundAndStops) {
  auto source = DesktopFocusSource();
  const base::Result<Focus> f = source->Now();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->screen.primary);
  if (f->window) {
    EXPECT_NE(f->window->id, 0u);
    EXPECT_TRUE(f->window->focused);
  }
  source.reset();
}

}  // namespace
}  // namespace quillmere::apps

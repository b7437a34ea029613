/*
 * Drives one PointerModel per test through moves, resizes and screen reports, and checks the
 * stored position, the away mark, the fractions and the number of callbacks. Each test sets a size
 * first, because positions are clamped against it.
 */
#include "host/pointer.h"

#include <cmath>

#include <gtest/gtest.h>

namespace quillmere::host {
namespace {

TEST(PointerModel, MovesStayOnTheDisplay) {
  PointerModel p;
  p.Resize(1920, 1080);
  struct Case {
    double x, y, want_x, want_y;
  } cases[] = {
      {1.5 * 1920, -0.2 * 1080, 1919, 0},
      {960, 540, 960, 540},
      {-3, 5000, 0, 1079},
      {std::nan(""), 7, 0, 7},  // no number: that axis stays
      {INFINITY, -INFINITY, 0, 7},
  };
  // The rows share one model, so their order matters: the NaN row expects the x of 0 left by the
  // row before it, and the infinite row expects the 0 and 7 left by the NaN row.
  for (const auto& c : cases) {
    const auto at = p.To(c.x, c.y);
    EXPECT_EQ(at.x, c.want_x);
    EXPECT_EQ(at.y, c.want_y);
  }
  p.To(10, 10);
  // 10 - 50 is -40 and becomes 0; 10 + 2000 is 2010 and becomes 1079.
  p.By(-50, 2000);
  EXPECT_EQ(p.At().x, 0);
  EXPECT_EQ(p.At().y, 1079);
  p.Resize(800, 600);  // a smaller display pulls the pointer in
  EXPECT_EQ(p.At().y, 599);
}

TEST(PointerModel, ReportsOfTheScreen) {
  PointerModel p;
  p.Resize(1920, 1080);
  p.To(100, 200);
  p.Seen(-5, 300, true);  // the real pointer on another display
  EXPECT_TRUE(p.IsAway());
  EXPECT_EQ(p.At().x, 100);
  EXPECT_EQ(p.At().y, 200);
  p.Seen(960, 540, false);
  EXPECT_FALSE(p.IsAway());
  EXPECT_EQ(p.Reports(), 2);
  const auto n = p.Normalized();
  EXPECT_FALSE(n.visible);
  EXPECT_FLOAT_EQ(n.x, 0.5f);
  EXPECT_FLOAT_EQ(n.y, 0.5f);
  p.Seen(std::nan(""), 10, true);  // not a place on the display
  EXPECT_TRUE(p.IsAway());
  EXPECT_EQ(p.At().x, 960);
}

TEST(PointerModel, NoSizeGivesTheCentre) {
  PointerModel p;
  p.Resize(0, 0);
  // The stored position is clamped to 0, 0 here, yet the fractions below still give the centre.
  p.To(30, 40);
  const auto n = p.Normalized();
  EXPECT_TRUE(n.visible);
  EXPECT_FLOAT_EQ(n.x, 0.5f);
  EXPECT_FLOAT_EQ(n.y, 0.5f);
}

TEST(PointerModel, EveryChangeIsTold) {
  PointerModel p;
  int told = 0;
  p.OnMove([&] { ++told; });
  p.Resize(100, 100);
  p.To(10, 10);
  p.By(1, 1);
  p.Seen(-1, 5, true);  // away: only marked, still told
  EXPECT_EQ(told, 4);
  EXPECT_TRUE(p.IsAway());
}

}  // namespace
}  // namespace quillmere::host

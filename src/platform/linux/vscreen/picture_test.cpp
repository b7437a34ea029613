#include "platform/linux/vscreen/picture.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere::vscreen {
namespace {

TEST(FitPixels, KeepsShapeUnderTheCap) {
  struct Case {
    int w, h;
    int64_t cap;
    int want_w, want_h;
  } cases[] = {
      {3840, 2160, 2088960, 1920, 1080},  // the H.264 cap of a phone: 1920x1088 aligned
      {1920, 1080, 2088960, 1920, 1080},  // already fits once aligned
      {1920, 1200, 0, 1920, 1200},        // no cap
      {1920, 1200, -5, 1920, 1200},
      {320, 240, 320 * 240 / 4, 150, 112},  // 160x120 would take 160x128 once aligned
      {2560, 1440, 921600, 1280, 720},
      {100, 100, 1, 2, 2},  // a silly cap still gives a picture
  };
  for (const auto& c : cases) {
    const auto got = FitPixels(c.w, c.h, c.cap);
    EXPECT_EQ(got, (host::screen::Pixels{c.want_w, c.want_h})) << c.w << "x" << c.h << " under " << c.cap;
    EXPECT_EQ(got.w % 2, 0);
    EXPECT_EQ(got.h % 2, 0);
  }
}

struct Picture {
  explicit Picture(int w, int h) : y(size_t(w * h)), u(size_t(w * h / 4)), v(size_t(w * h / 4)) {
    p = {y.data(), u.data(), v.data(), w, w / 2, w / 2, w, h};
  }
  std::vector<uint8_t> y, u, v;
  Planes p;
};

TEST(DrawTestPicture, MovesAndShowsThePointer) {
  Picture a(64, 48), b(64, 48);
  DrawTestPicture(a.p, 0, {});
  DrawTestPicture(b.p, 5, {.shown = true, .x = 10, .y = 20});
  EXPECT_NE(a.y, b.y);
  EXPECT_EQ(b.y[20 * 64 + 10], 16);  // the arrow's dark tip
  // The pointer is clipped at the edges rather than written out of bounds.
  DrawTestPicture(b.p, 7, {.shown = true, .x = 63, .y = 47});
  DrawTestPicture(b.p, 7, {.shown = true, .x = -5, .y = -5});
}

}  // namespace
}  // namespace quillmere::vscreen

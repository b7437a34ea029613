#include "platform/linux/linuxscreen/convert.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace quillmere::linuxscreen {
namespace {

struct Rgb {
  int r, g, b;
};

// A 4 × 2 picture in each byte order, rows padded past the picture: the left
// block two white and two black pixels, the right one red; the planes get the
// BT.601 limited-range values and each block's mean colour.
TEST(Convert, EveryByteOrderGivesTheSameLumaAndMeanColour) {
  const std::array<Rgb, 8> pixels = {Rgb{255, 255, 255}, {0, 0, 0},   {255, 0, 0}, {255, 0, 0},
                                     Rgb{0, 0, 0},       {255, 255, 255}, {255, 0, 0}, {255, 0, 0}};
  const std::array<uint8_t, 8> want_y = {235, 16, 82, 82, 16, 235, 82, 82};
  for (ByteOrder order : {ByteOrder{2, 1, 0}, ByteOrder{0, 1, 2}, ByteOrder{1, 2, 3}, ByteOrder{3, 2, 1}}) {
    const int stride = 4 * 4 + 8;
    std::vector<uint8_t> src(size_t(stride) * 2, 0x55);
    for (int i = 0; i < 8; ++i) {
      uint8_t* p = &src[size_t(i / 4) * stride + size_t(i % 4) * 4];
      p[order.r] = uint8_t(pixels[i].r);
      p[order.g] = uint8_t(pixels[i].g);
      p[order.b] = uint8_t(pixels[i].b);
    }
    std::vector<uint8_t> y(6 * 2, 0), u(3, 0), v(3, 0);  // planes wider than the picture
    ToI420({.y = y.data(), .u = u.data(), .v = v.data(), .stride_y = 6, .stride_u = 3, .stride_v = 3, .w = 4, .h = 2},
           src.data(), stride, order);
    SCOPED_TRACE(testing::Message() << "red at byte " << order.r);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(y[size_t(i / 4) * 6 + size_t(i % 4)], want_y[i]) << "pixel " << i;
    EXPECT_EQ(y[4], 0) << "a byte past the picture's row was written";
    // Colour within one step of the exact value: the vector code rounds its sums.
    EXPECT_NEAR(u[0], 128, 1);  // grey: no colour
    EXPECT_NEAR(v[0], 128, 1);
    EXPECT_NEAR(u[1], 90, 1);
    EXPECT_NEAR(v[1], 240, 1);
    EXPECT_EQ(u[2], 0);
  }
}

}  // namespace
}  // namespace quillmere::linuxscreen

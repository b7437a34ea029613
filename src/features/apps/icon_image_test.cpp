#include "features/apps/icon_image.h"

#include <png.h>

#include <gtest/gtest.h>

namespace quillmere::apps {
namespace {

std::vector<uint8_t> Bgra(int w, int h, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  std::vector<uint8_t> px;
  for (int i = 0; i < w * h; ++i) px.insert(px.end(), {b, g, r, a});
  return px;
}

const uint8_t* At(const Image& im, int x, int y) { return &im.rgba[(size_t(y) * im.w + x) * 4]; }

TEST(IconImageTest, AlphaIsRead) {
  struct Case {
    const char* name;
    uint8_t b, g, r, a;
    bool premultiplied;
    uint8_t out_a;
  } cases[] = {
      {"no alpha is opaque", 10, 20, 30, 0, false, 255},
      {"alpha over its colours is premultiplied", 10, 20, 30, 40, true, 40},
      {"red above alpha is straight", 10, 20, 50, 40, false, 40},
  };
  for (const auto& c : cases) {
    const Image im = FromBGRA(Bgra(2, 2, c.b, c.g, c.r, c.a), 2, 2);
    ASSERT_EQ(im.w, 2) << c.name;
    EXPECT_EQ(im.premultiplied, c.premultiplied) << c.name;
    EXPECT_EQ(At(im, 1, 1)[0], c.r) << c.name;  // red and blue swapped
    EXPECT_EQ(At(im, 1, 1)[2], c.b) << c.name;
    EXPECT_EQ(At(im, 1, 1)[3], c.out_a) << c.name;
  }
  EXPECT_EQ(FromBGRA(std::vector<uint8_t>(12), 2, 2).w, 0);  // too few bytes
}

TEST(IconImageTest, CentredOnTheSquare) {
  struct Case {
    int w, h;
    int x, y, dw, dh;  // where the picture lands
  } cases[] = {
      {48, 48, 40, 40, 48, 48},
      {256, 128, 0, 32, 128, 64},
      {128, 300, 37, 0, 54, 128},
      {1, 1, 63, 63, 1, 1},
  };
  for (const auto& c : cases) {
    const Image im = Centred(FromBGRA(Bgra(c.w, c.h, 0, 0, 255, 255), c.w, c.h));
    ASSERT_EQ(im.w, 128);
    ASSERT_EQ(im.h, 128);
    int minx = 128, miny = 128, maxx = -1, maxy = -1;
    for (int y = 0; y < 128; ++y) {
      for (int x = 0; x < 128; ++x) {
        if (At(im, x, y)[3] == 0) continue;
        minx = std::min(minx, x), miny = std::min(miny, y), maxx = std::max(maxx, x), maxy = std::max(maxy, y);
      }
    }
    EXPECT_EQ(minx, c.x) << c.w << "x" << c.h;
    EXPECT_EQ(miny, c.y) << c.w << "x" << c.h;
    EXPECT_EQ(maxx - minx + 1, c.dw) << c.w << "x" << c.h;
    EXPECT_EQ(maxy - miny + 1, c.dh) << c.w << "x" << c.h;
  }
}

TEST(IconImageTest, ShrunkPremultipliedPixelsBecomeStraight) {
  const Image im = Centred(FromBGRA(Bgra(256, 256, 0, 0, 64, 128), 256, 256));
  EXPECT_FALSE(im.premultiplied);
  EXPECT_NEAR(At(im, 10, 10)[0], 127, 1);
  EXPECT_EQ(At(im, 10, 10)[3], 128);
}

TEST(IconImageTest, PngReadsBackStraight) {
  const Image im = Centred(FromBGRA(Bgra(128, 128, 0, 0, 64, 128), 128, 128));
  ASSERT_TRUE(im.premultiplied);  // the right size stays as it is
  const base::Bytes png = EncodePng(im);
  ASSERT_FALSE(png.empty());
  png_image read{};
  read.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&read, png.data(), png.size()));
  read.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(read));
  ASSERT_TRUE(png_image_finish_read(&read, nullptr, px.data(), 0, nullptr));
  EXPECT_EQ(read.width, 128u);
  EXPECT_NEAR(px[0], 127, 1);
  EXPECT_EQ(px[3], 128);
  EXPECT_TRUE(EncodePng(Image{}).empty());
}

TEST(IconImageTest, ProgramPaths) {
  EXPECT_TRUE(IsProgramPath("C:\\Apps\\Tool.EXE"));
  EXPECT_TRUE(IsProgramPath("C:/apps/tool.exe"));
  EXPECT_FALSE(IsProgramPath("C:\\Apps.exe\\readme"));
  EXPECT_FALSE(IsProgramPath("C:\\Apps\\tool.lnk"));
  EXPECT_FALSE(IsProgramPath(""));
}

}  // namespace
}  // namespace quillmere::apps

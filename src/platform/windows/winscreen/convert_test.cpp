#include "platform/windows/winscreen/convert.h"

#include <gtest/gtest.h>

namespace quillmere::winscreen {
namespace {

base::Bytes Flat(int w, int h, uint8_t r, uint8_t g, uint8_t b, int stride = 0) {
  if (stride == 0) stride = w * 4;
  base::Bytes px(size_t(stride) * h, 0xAB);  // padding stays 0xAB
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[size_t(y) * stride + x * 4];
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
    }
  }
  return px;
}

TEST(Convert, Colours) {
  struct Case {
    uint8_t r, g, b, y, u, v;
  } cases[] = {
      {0, 0, 0, 16, 128, 128}, {255, 255, 255, 235, 127, 128}, {255, 0, 0, 63, 102, 240},
      {0, 255, 0, 172, 41, 26}, {0, 0, 255, 32, 240, 118},
  };
  for (const auto& c : cases) {
    for (int shrink : {1, 2, 4}) {
      const int w = 2, h = 2;
      base::Bytes src = Flat(w * shrink, h * shrink, c.r, c.g, c.b, w * shrink * 4 + 12);
      base::Bytes nv12(w * h * 3 / 2);
      ShrinkToNV12(nv12, src.data(), w, h, w * shrink * 4 + 12, shrink);
      EXPECT_EQ(nv12, (base::Bytes{c.y, c.y, c.y, c.y, c.u, c.v})) << int(c.r) << "," << int(c.g) << "," << int(c.b)
                                                                  << " shrink " << shrink;
    }
  }
}

TEST(Convert, HalvingAveragesBlocks) {
  // 4×4: left half white, right half black, as 2×2.
  base::Bytes src(4 * 4 * 4, 0);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 2; ++x) std::fill_n(&src[(y * 4 + x) * 4], 3, 255);
  }
  base::Bytes nv12(6);
  ShrinkToNV12(nv12, src.data(), 2, 2, 16, 2);
  EXPECT_EQ(nv12[0], 235);
  EXPECT_EQ(nv12[1], 16);
  EXPECT_EQ(nv12[2], 235);
  EXPECT_EQ(nv12[3], 16);
  // One chroma pair from all sixteen pixels: sums of 8 whites.
  const int sum = 8 * 255;
  EXPECT_EQ(nv12[4], uint8_t((112 * sum - 26 * sum - 87 * sum + 0x80800) >> 12));
  EXPECT_EQ(nv12[5], uint8_t((112 * sum - 102 * sum - 10 * sum + 0x80800) >> 12));
}

TEST(Convert, BandsStartOnEvenRowsAndCoverAll) {
  EXPECT_EQ(BandCount(255, 8), 1);
  EXPECT_EQ(BandCount(256, 8), 2);
  EXPECT_EQ(BandCount(1080, 16), 8);
  EXPECT_EQ(BandCount(200, 8), 1);
  std::mutex mu;
  std::vector<std::pair<int, int>> got;
  Bands(1080, [&](int from, int to) {
    std::lock_guard lock(mu);
    got.emplace_back(from, to);
  }, 8);
  std::sort(got.begin(), got.end());
  const std::vector<std::pair<int, int>> want = {{0, 134},   {134, 270}, {270, 404}, {404, 540},
                                                 {540, 674}, {674, 810}, {810, 944}, {944, 1080}};
  EXPECT_EQ(got, want);
}

// The formula, pixel by pixel, for any shrink.
base::Bytes Reference(const base::Bytes& src, int w, int h, int stride, int s) {
  base::Bytes out(size_t(w) * h * 3 / 2);
  int k = 0;
  while ((1 << k) < s) ++k;
  auto sums = [&](int x0, int y0, int n, int ch) {
    int64_t t = 0;
    for (int y = y0; y < y0 + n; ++y) {
      for (int x = x0; x < x0 + n; ++x) t += src[size_t(y) * stride + x * 4 + ch];
    }
    return t;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int64_t half = int64_t(s) * s / 2;
      const int64_t b = (sums(x * s, y * s, s, 0) + half) >> (2 * k);
      const int64_t g = (sums(x * s, y * s, s, 1) + half) >> (2 * k);
      const int64_t r = (sums(x * s, y * s, s, 2) + half) >> (2 * k);
      out[size_t(y) * w + x] = uint8_t((47 * r + 157 * g + 16 * b + 4224) >> 8);
    }
  }
  const int c = 2 * k + 10;
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < w; x += 2) {
      const int64_t b = sums(x * s, y * s, 2 * s, 0), g = sums(x * s, y * s, 2 * s, 1), r = sums(x * s, y * s, 2 * s, 2);
      const int64_t add = (int64_t(1) << (c - 1)) + 128 * (int64_t(1) << c);
      out[size_t(w) * h + size_t(y / 2) * w + x] = uint8_t((112 * b - 26 * r - 87 * g + add) >> c);
      out[size_t(w) * h + size_t(y / 2) * w + x + 1] = uint8_t((112 * r - 102 * g - 10 * b + add) >> c);
    }
  }
  return out;
}

TEST(Convert, EveryShrinkMatchesTheFormulaOverBands) {
  const int w = 320, h = 300;  // several bands
  for (int shrink : {1, 2, 4, 8}) {
    const int stride = w * shrink * 4 + 64;  // padding never read
    base::Bytes src(size_t(stride) * h * shrink);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + i / 4093);
    base::Bytes got(size_t(w) * h * 3 / 2);
    ShrinkToNV12(got, src.data(), w, h, stride, shrink);
    EXPECT_EQ(got, Reference(src, w, h, stride, shrink)) << shrink;
  }
}

TEST(DrawPointer, BlendsAndClips) {
  const int w = 4, h = 4;
  base::Bytes nv12(w * h * 3 / 2);
  std::fill(nv12.begin(), nv12.begin() + w * h, 16);
  std::fill(nv12.begin() + w * h, nv12.end(), 128);
  // 2×2 pointer: opaque white, half-transparent, transparent, opaque white.
  PointerImage p{2, 2, {255, 255, 255, 255, 255, 255, 255, 128, 0, 0, 0, 0, 255, 255, 255, 255}};
  base::Bytes out = nv12;
  DrawPointer(out, w, h, &p, -1, -1, 1);  // top-left outside: only pixel (1,1) of the pointer lands, at (0,0)
  EXPECT_EQ(out[0], 235);                 // fully opaque replaces the luma
  EXPECT_EQ(out[1], 16);
  out = nv12;
  DrawPointer(out, w, h, &p, 0, 0, 1);
  EXPECT_EQ(out[0], 235);
  EXPECT_EQ(out[1], (235 * 128 + 16 * 127 + 127) / 255);
  EXPECT_EQ(out[w], 16);  // alpha 0 changes nothing
  EXPECT_EQ(out[w + 1], 235);
  // Chroma blends with the block's mean alpha.
  const int alpha = (255 + 128 + 255) / 4;
  EXPECT_EQ(out[w * h], uint8_t((127 * alpha + 128 * (255 - alpha) + 127) / 255));
  out = nv12;
  DrawPointer(out, w, h, nullptr, 0, 0, 1);
  EXPECT_EQ(out, nv12);
}

}  // namespace
}  // namespace quillmere::winscreen

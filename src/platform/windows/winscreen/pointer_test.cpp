#include "platform/windows/winscreen/pointer.h"

#include <gtest/gtest.h>

namespace quillmere::winscreen {
namespace {

TEST(PointerPicture, ColourWithPremultipliedAlpha) {
  base::Bytes colour(32 * 32 * 4, 0);
  colour[0] = 64, colour[1] = 64, colour[2] = 64, colour[3] = 128;
  auto p = PointerPicture(colour, {}, 32, 32, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(base::Bytes(p->rgba.begin(), p->rgba.begin() + 4), (base::Bytes{127, 127, 127, 128}));
  EXPECT_EQ(p->rgba[7], 0);  // alpha 0 stays transparent
}

TEST(PointerPicture, ColourWithoutAlphaUsesItsMask) {
  base::Bytes colour(2 * 1 * 4, 0), mask(2 * 1 * 4, 0);
  colour[0] = 10, colour[1] = 20, colour[2] = 30;
  colour[4] = 40;
  mask[4] = 255;  // the second pixel is transparent by its AND mask
  auto p = PointerPicture(colour, mask, 2, 1, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rgba, (base::Bytes{30, 20, 10, 255, 0, 0, 0, 0}));
  // A mask of another size is not used.
  auto unmasked = PointerPicture(colour, base::Bytes(4, 255), 2, 1, true);
  EXPECT_EQ(unmasked->rgba[7], 255);
}

TEST(PointerPicture, MonochromeBeamGetsAWhiteRim) {
  // 3×3: an inverting centre, AND set everywhere else with XOR clear (transparent).
  const int w = 3, h = 3;
  base::Bytes mask(size_t(w) * h * 8, 0);
  for (int i = 0; i < w * h; ++i) mask[i * 4] = 255;
  mask[(w * h + 4) * 4] = 255;  // XOR of the centre
  auto p = PointerPicture({}, mask, w, h, false);
  ASSERT_TRUE(p);
  auto px = [&](int x, int y) { return base::Bytes(&p->rgba[(y * w + x) * 4], &p->rgba[(y * w + x) * 4 + 4]); };
  EXPECT_EQ(px(1, 1), (base::Bytes{0, 0, 0, 255}));        // inversion: black
  EXPECT_EQ(px(1, 0), (base::Bytes{255, 255, 255, 255}));  // its neighbours: white
  EXPECT_EQ(px(0, 1), (base::Bytes{255, 255, 255, 255}));
  EXPECT_EQ(px(0, 0)[3], 0);  // diagonal: untouched, white does not spread
  // The AND/XOR table.
  base::Bytes two(2 * 1 * 8, 0);
  two[(2 + 1) * 4] = 255;  // pixel 1: AND 0, XOR 1: white
  auto t = PointerPicture({}, two, 2, 1, false);
  EXPECT_EQ(t->rgba, (base::Bytes{0, 0, 0, 255, 255, 255, 255, 255}));
  EXPECT_FALSE(PointerPicture({}, base::Bytes(8), 2, 1, false));  // too few mask bytes
  EXPECT_FALSE(PointerPicture({}, {}, 0, 1, false));
}

TEST(PointerPicture, Png) {
  PointerImage p{2, 2, base::Bytes(16, 200)};
  base::Bytes png = PointerPNG(p);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  EXPECT_TRUE(PointerPNG(PointerImage{}).empty());
}

class Scripted : public CursorReader {
 public:
  std::optional<CursorInfo> info;
  int reads = 0;
  std::optional<CursorInfo> Info() override { return info; }
  CursorPicture Read(uintptr_t) override {
    ++reads;
    return {PointerImage{1, 1, base::Bytes(4, 255)}, 0, 0};
  }
};

TEST(PointerWatch, Polls) {
  auto r = std::make_shared<Scripted>();
  PointerWatch w(r);
  EXPECT_FALSE(w.Poll().moved);  // a failed read changes nothing
  r->info = CursorInfo{true, 5, 10, 10};
  struct Step {
    CursorInfo info;
    bool moved, shape;
  } steps[] = {
      {{true, 5, 10, 10}, true, true},   // the first poll reports moved
      {{true, 5, 10, 10}, false, false},
      {{true, 6, 11, 10}, true, true},   // moved and another cursor at once
      {{false, 6, 11, 10}, true, false}, // hides: moved once
      {{false, 6, 11, 10}, false, false},
      {{true, 6, 11, 10}, true, false},  // shows again with the same cursor: no new shape
  };
  for (const auto& s : steps) {
    r->info = s.info;
    auto got = w.Poll();
    EXPECT_EQ(got.moved, s.moved) << s.info.cursor << " " << s.info.x << " " << s.info.showing;
    EXPECT_EQ(got.new_shape, s.shape) << s.info.cursor << " " << s.info.x << " " << s.info.showing;
  }
  EXPECT_EQ(r->reads, 2);
}

}  // namespace
}  // namespace quillmere::winscreen

#include "platform/windows/winscreen/displays.h"

#include <gtest/gtest.h>

#include <regex>

namespace quillmere::winscreen {
namespace {

Monitor At(int x, int y, int w, int h, std::string name = "", bool primary = false, int dpi = 96) {
  Monitor m;
  m.device = "\\\\.\\DISPLAY" + std::to_string(x) + "_" + std::to_string(y);
  m.x = x;
  m.y = y;
  m.w = w;
  m.h = h;
  m.name = std::move(name);
  m.primary = primary;
  m.dpi = dpi;
  return m;
}

TEST(Displays, IdentityIsStableGuidShapedAndOdd) {
  Monitor a = At(0, 0, 1920, 1080);
  a.path = "\\\\?\\DISPLAY#DEL1234#5&1&UID4353";
  Monitor moved = a;
  moved.x = 1920;
  moved.device = "\\\\.\\DISPLAY9";
  EXPECT_TRUE(std::regex_match(a.Uuid(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(a.Uuid(), moved.Uuid());  // the path decides
  EXPECT_EQ(a.Id(), moved.Id());
  Monitor no_path = At(0, 0, 1920, 1080);
  EXPECT_NE(no_path.Uuid(), a.Uuid());
  for (const Monitor& m : {a, no_path, At(5, 5, 800, 600)}) {
    EXPECT_EQ(m.Id() & 1u, 1u);
    EXPECT_LE(m.Id(), 0x7FFFFFFFu);
  }
}

TEST(Displays, ListedInPlaceOrderInPoints) {
  std::vector<Monitor> ms = {At(3840, 0, 3840, 2160, "", false, 192), At(0, 0, 1365, 768, "Left", true),
                             At(0, 768, 1920, 1080, "Below")};
  const auto list = Listed(ms);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "Left");
  EXPECT_EQ(list[0].pixels_wide, 1364);
  EXPECT_TRUE(list[0].main);
  EXPECT_EQ(list[1].name, "Below");
  EXPECT_EQ(list[2].name, "Display 3");
  EXPECT_EQ(list[2].x, 1920);
  EXPECT_EQ(list[2].w, 1920);
  EXPECT_EQ(list[2].h, 1080);
  EXPECT_EQ(list[2].pixels_wide, 3840);
  EXPECT_EQ(list[2].pixels_high, 2160);
}

TEST(Displays, Pick) {
  Monitor a = At(0, 0, 100, 100), b = At(100, 0, 100, 100, "", true), c = At(200, 0, 100, 100);
  const std::vector<Monitor> ms = {a, b, c};
  struct Case {
    std::string uuid;
    uint32_t id;
    std::string want;
  } cases[] = {
      {c.Uuid(), 0, c.device},
      {"", c.Id(), c.device},
      {"nothing-like-it", c.Id(), b.device},  // a uuid given: the id is not consulted
      {"", 0, b.device},
  };
  for (const auto& k : cases) {
    auto got = Pick(ms, k.uuid, k.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->device, k.want) << k.uuid << " " << k.id;
  }
  EXPECT_EQ(Pick({a, c}, "", 0)->device, a.device);
  EXPECT_FALSE(Pick({}, "", 0));
}

TEST(Displays, SameSet) {
  const std::vector<Monitor> ab = {At(0, 0, 10, 10), At(10, 0, 10, 10)};
  EXPECT_TRUE(SameSet(ab, ab));
  EXPECT_FALSE(SameSet(ab, {ab[1], ab[0]}));
  auto renamed = ab;
  renamed[0].name = "Other";
  EXPECT_FALSE(SameSet(ab, renamed));
  EXPECT_TRUE(SameShown(ab[0], renamed[0]));  // a rename is no change of the shown display
  auto turned = ab;
  turned[0].turned = true;
  EXPECT_FALSE(SameShown(ab[0], turned[0]));
  auto handle = ab;
  handle[0].handle = 7;
  handle[0].builtin = true;
  EXPECT_TRUE(SameSet(ab, handle));
}

TEST(Displays, PictureSize) {
  struct Case {
    int w, h, first, second;
    bool smooth;
    host::screen::Pixels want;
  } cases[] = {
      {1920, 1080, 1920 * 1080, 0, false, {1920, 1080}},
      {3840, 2160, 1920 * 1080, 0, false, {1920, 1080}},
      {1280, 720, 100000, 0, false, {640, 360}},
      {1000, 10, 100, 0, true, {100, 16}},
      {1920, 1080, 0, 0, true, {1920, 1080}},
      // caps: the smaller positive one
      {2000, 1000, 0, 500000, true, PictureSize(2000, 1000, 500000, 0, true)},
      {2000, 1000, 800000, 500000, true, PictureSize(2000, 1000, 500000, 0, true)},
      {2000, 1000, 400000, 500000, true, PictureSize(2000, 1000, 400000, 0, true)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PictureSize(c.w, c.h, c.first, c.second, c.smooth), c.want) << c.w << "x" << c.h << " " << c.first;
  }
  EXPECT_NE(PictureSize(2000, 1000, 400000, 0, true), PictureSize(2000, 1000, 500000, 0, true));
}

TEST(Displays, Utf16At) {
  const std::vector<uint8_t> buf = {'x', 'x', 'D', 0, 'E', 0, 0x3d, 0xd8, 0x00, 0xde, 0, 0, 'Z', 0};
  EXPECT_EQ(Utf16At(buf, 2, 32), "DE\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf16At(buf, 2, 1), "D");
  EXPECT_EQ(Utf16At(buf, 12, 5), "Z");
  EXPECT_EQ(Utf16At(buf, 13, 5), "");  // fewer than two bytes left
}

}  // namespace
}  // namespace quillmere::winscreen

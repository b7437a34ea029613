#include "host/screen/screen.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "host/screen/fake_screen.h"

namespace quillmere::host::screen {
namespace {

Display D(uint32_t id, int x, int y, int w, int h, int pw, int ph) {
  Display d;
  d.id = id;
  d.uuid = "d" + std::to_string(id);
  d.x = x, d.y = y, d.w = w, d.h = h, d.pixels_wide = pw, d.pixels_high = ph;
  return d;
}

TEST(Holding, ChoosesByAreaThenDistance) {
  const Display a = D(1, 0, 0, 1920, 1080, 1920, 1080);
  const Display b = D(2, 1920, 0, 1920, 1080, 1920, 1080);
  // Two 100-pixel displays with a gap; a rectangle centred at x 150 is 51 from both.
  const Display l = D(3, 0, 0, 100, 100, 100, 100);
  const Display r = D(4, 201, 0, 100, 100, 100, 100);
  // At 2x, a display 2000 points right starts at 4000 pixels, not 2000.
  const Display hi = D(5, 0, 0, 1000, 500, 2000, 1000);
  const Display hi2 = D(6, 2000, 0, 1000, 500, 2000, 1000);
  // w 0 must not divide by zero: measured at scale 1.
  const Display zero = D(7, 3000, 0, 0, 1080, 1000, 1080);
  struct Case {
    const char* name;
    std::vector<Display> list;
    int x, y, w, h;
    uint32_t want;
  } cases[] = {
      {"one display, rectangle outside", {a}, 5000, 5000, 10, 10, 1},
      {"straddling goes to the larger part", {a, b}, 1800, 100, 400, 300, 2},
      {"equal parts keep the earlier", {a, b}, 1820, 0, 200, 100, 1},
      {"outside all, nearest on the left", {a, b}, -500, 100, 100, 100, 1},
      {"outside all, nearest on the right", {a, b}, 4000, 100, 10, 10, 2},
      {"equal distance keeps the earlier", {l, r}, 145, 10, 10, 10, 3},
      {"equal distance keeps the earlier, reversed", {r, l}, 145, 10, 10, 10, 4},
      {"points scaled to pixels", {hi, hi2}, 2500, 10, 10, 10, 5},
      {"zero width measured at scale 1", {a, zero}, 3100, 10, 10, 10, 7},
  };
  for (const auto& c : cases) {
    auto got = Holding(c.list, c.x, c.y, c.w, c.h);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->id, c.want) << c.name;
  }
  EXPECT_FALSE(Holding({}, 0, 0, 10, 10));
}

TEST(Display, JsonKeys) {
  Display d = D(9, -1920, 0, 1920, 1080, 3840, 2160);
  d.name = "Side";
  d.main = true;
  EXPECT_EQ(base::WriteJson(DisplayJson(d), base::kJsonSorted),
            R"({"builtin":false,"h":1080,"id":9,"main":true,"name":"Side","ph":2160,"pw":3840,)"
            R"("uuid":"d9","w":1920,"x":-1920,"y":0})");
}

TEST(Abilities, FoundOnlyWhileServed) {
  FakeScreen fake;
  Screen* scr = &fake;
  EXPECT_EQ(As<Watched>(scr), nullptr);
  EXPECT_EQ(As<Displays>(scr), nullptr);
  fake.Serve<Watched>();
  fake.Serve<Scaled>();
  EXPECT_EQ(As<Watched>(scr), static_cast<Watched*>(&fake));
  EXPECT_NE(As<Scaled>(scr), nullptr);
  fake.Serve<Scaled>(false);
  EXPECT_EQ(As<Scaled>(scr), nullptr);

  auto session = scr->Open();
  ASSERT_TRUE(session);
  EXPECT_EQ(As<Refresher>(*session), nullptr);
  fake.Serve<Refresher>();
  fake.Serve<Typer>();
  ASSERT_NE(As<Refresher>(*session), nullptr);
  As<Refresher>(*session)->Refresh();
  As<Typer>(*session)->Type("hi");
  EXPECT_EQ(fake.Inputs(), (std::vector<std::string>{"refresh", "type \"hi\""}));

  // A type that serves nothing of the kind is never found, whatever Serves says.
  struct Plain : Abilities {};
  Plain p;
  EXPECT_EQ(As<Watched>(&p), nullptr);
  EXPECT_EQ(As<Watched>(static_cast<Screen*>(nullptr)), nullptr);
}

TEST(FakeScreen, EncodeStopsTheRunningStream) {
  FakeScreen fake;
  auto session = *fake.Open();
  auto first = *session->Encode({.bitrate_kbps = 8000});
  ASSERT_TRUE(first->ForceKey());
  auto second = *session->Encode({.bitrate_kbps = 15000});
  EXPECT_TRUE(first->Stopped());
  EXPECT_EQ(first->Wait(base::Context::Background()).kind, video::Encoder::Next::kClosed);
  EXPECT_FALSE(second->Stopped());
  EXPECT_EQ(fake.Keys(), 1);
  ASSERT_EQ(fake.Encodes().size(), 2u);
  EXPECT_EQ(fake.Encodes()[1].bitrate_kbps, 15000);

  fake.FailEncode(ErrNoVideo());
  auto failed = session->Encode({});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrNoVideo()));
  EXPECT_EQ(failed.error().message(), "no video features on this system");
  session->Close();
  EXPECT_FALSE(session->Alive());
  EXPECT_TRUE(second->Stopped());
}

}  // namespace
}  // namespace quillmere::host::screen

#include "platform/windows/winscreen/inject.h"

#include <gtest/gtest.h>

#include "platform/windows/winscreen/fake_desk.h"
#include "platform/windows/winscreen/keys.h"

namespace quillmere::winscreen {
namespace {

TEST(Keys, EvdevKeysAsWindowsEvents) {
  struct Case {
    uint32_t code;
    bool down;
    std::optional<Stroke> want;
  } cases[] = {
      {30, true, Stroke{65, 0, 0}},      // A by virtual key
      {30, false, Stroke{65, 0, 2}},     //
      {44, true, Stroke{90, 0, 0}},      // Z
      {103, true, Stroke{0, 72, 9}},     // Up: extended scan code
      {111, false, Stroke{0, 83, 11}},   // Delete up
      {97, true, Stroke{0, 29, 9}},      // Right Ctrl
      {29, true, Stroke{0, 29, 8}},      // Left Ctrl
      {1, false, Stroke{0, 1, 10}},      // Escape up
      {88, true, Stroke{0, 88, 8}},      // F12
      {117, true, Stroke{0, 89, 8}},     // keypad equals
      {183, true, Stroke{0, 100, 8}},    // F13
      {193, true, Stroke{0, 110, 8}},    // F23
      {194, true, Stroke{0, 118, 8}},    // F24
      {113, false, Stroke{173, 0, 3}},   // Mute
      {164, true, Stroke{179, 0, 1}},    // Play/pause
      {165, true, Stroke{177, 0, 1}},    // Previous song
      {84, true, std::nullopt},
      {85, true, std::nullopt},
      {0, true, std::nullopt},
      {240, true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyFor(c.code, c.down), c.want) << c.code;
}

TEST(Keys, KeysymsAsUnicodeEvents) {
  struct Case {
    uint32_t keysym;
    bool down;
    std::vector<Stroke> want;
  } cases[] = {
      {0xFF08, true, {{8, 0, 0}}},
      {0xFF0D, false, {{13, 0, 2}}},
      {0x41, true, {{0, 0x41, 4}}},
      {0x100, true, {}},
      {0x01000100, true, {{0, 0x100, 4}}},
      {0x0101F600, true, {{0, 0xD83D, 4}, {0, 0xDE00, 4}}},
      {0x0101F600, false, {{0, 0xD83D, 6}, {0, 0xDE00, 6}}},
      {0x0100D800, true, {}},
      {0x01000000, true, {}},
      {0x01110000, true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(KeysymFor(c.keysym, c.down), c.want) << std::hex << c.keysym;
}

TEST(Keys, Buttons) {
  EXPECT_EQ(ButtonFor(272, true), (ButtonEvent{2, 0}));
  EXPECT_EQ(ButtonFor(273, false), (ButtonEvent{16, 0}));
  EXPECT_EQ(ButtonFor(274, true), (ButtonEvent{32, 0}));
  EXPECT_EQ(ButtonFor(275, true), (ButtonEvent{128, 1}));
  EXPECT_EQ(ButtonFor(276, false), (ButtonEvent{256, 2}));
  EXPECT_EQ(ButtonFor(277, true), std::nullopt);
}

std::vector<MouseRecord> Mice(const std::vector<FakeDesk::Sent>& sent) {
  std::vector<MouseRecord> out;
  for (const auto& s : sent) {
    if (auto* m = std::get_if<std::vector<MouseRecord>>(&s.what)) out.insert(out.end(), m->begin(), m->end());
  }
  return out;
}
std::vector<Stroke> Strokes(const std::vector<FakeDesk::Sent>& sent) {
  std::vector<Stroke> out;
  for (const auto& s : sent) {
    if (auto* k = std::get_if<std::vector<Stroke>>(&s.what)) out.insert(out.end(), k->begin(), k->end());
  }
  return out;
}

Monitor At(int x, int y, int w, int h) {
  Monitor m;
  m.x = x;
  m.y = y;
  m.w = w;
  m.h = h;
  return m;
}

TEST(Inject, AbsoluteMovesOnMonitorLayouts) {
  struct Case {
    const char* name;
    Monitor shown;
    Area desktop;
    double x, y;
    MouseRecord want;
  } cases[] = {
      // Right of two side by side: x clamps to the monitor's first pixel.
      {"second, clamped", At(1920, 0, 1920, 1080), {0, 0, 3840, 1080}, -5, 10, {32776, 637, 0, 0xC001}},
      {"past the corner", At(0, 0, 1920, 1080), {0, 0, 1920, 1080}, 5000, 5000,
       {int32_t(1919.5 * 65536 / 1920), int32_t(1079.5 * 65536 / 1080), 0, 0xC001}},
      // A monitor left of the primary: the virtual desktop starts at negative x.
      {"left of primary", At(-1280, 0, 1280, 1024), {-1280, 0, 3200, 1080}, 0, 0,
       {int32_t(0.5 * 65536 / 3200), int32_t(0.5 * 65536 / 1080), 0, 0xC001}},
      // Stacked: the lower monitor's origin moves y.
      {"below", At(0, 1080, 1920, 1080), {0, 0, 1920, 2160}, 100, 100,
       {int32_t(100.5 * 65536 / 1920), int32_t(1180.5 * 65536 / 2160), 0, 0xC001}},
  };
  for (const auto& c : cases) {
    auto desk = std::make_shared<FakeDesk>();
    desk->virtual_desktop = c.desktop;
    Inputs in(desk, [&] { return c.shown; });
    in.MoveTo(c.x, c.y);
    EXPECT_EQ(Mice(desk->Take()), std::vector<MouseRecord>{c.want}) << c.name;
  }
  EXPECT_EQ(Absolute(0, 10, 3, 3), (std::pair<int32_t, int32_t>{0, int32_t(3.5 * 65536 / 10)}));
}

TEST(Inject, MoveByStartsFromThePointerOrTheCentre) {
  auto desk = std::make_shared<FakeDesk>();
  desk->virtual_desktop = {0, 0, 3840, 1080};
  Inputs in(desk, [] { return At(1920, 0, 1920, 1080); });
  desk->pointer = std::pair{1930, 20};  // on the shown monitor
  in.MoveBy(5, 5);
  desk->pointer = std::pair{10, 10};  // on the other one: from the centre
  in.MoveBy(1, -1);
  desk->pointer.reset();  // unreadable: relative
  in.MoveBy(3.7, -2.2);
  EXPECT_EQ(Mice(desk->Take()), (std::vector<MouseRecord>{
                                    {int32_t((1935 + 0.5) * 65536 / 3840), int32_t(25.5 * 65536 / 1080), 0, 0xC001},
                                    {int32_t((2881 + 0.5) * 65536 / 3840), int32_t(539.5 * 65536 / 1080), 0, 0xC001},
                                    {3, -2, 0, 1},
                                }));
}

TEST(Inject, WheelCarriesFractionsWithinAGesture) {
  auto desk = std::make_shared<FakeDesk>();
  Inputs in(desk, [] { return At(0, 0, 100, 100); });
  in.Scroll(0.05, 0, 4);
  EXPECT_TRUE(desk->Take().empty());
  in.Scroll(0.05, 0, 4);
  EXPECT_EQ(Mice(desk->Take()), (std::vector<MouseRecord>{{0, 0, 1, 0x1000}}));
  in.Scroll(0, 0, 5);  // the gesture ends: nothing sent, the 0.2 dropped
  in.Scroll(0.05, 0, 4);
  EXPECT_TRUE(desk->Take().empty());
  in.Scroll(0, 0, 5);
  in.Scroll(0, 1, 4);
  in.Scroll(1, 0, 4);
  in.Scroll(-1, -1, 4);  // both axes: vertical first, in two calls
  const auto sent = desk->Take();
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ(Mice(sent), (std::vector<MouseRecord>{{0, 0, uint32_t(-12), 0x0800},
                                                  {0, 0, 12, 0x1000},
                                                  {0, 0, 12, 0x0800},
                                                  {0, 0, uint32_t(-12), 0x1000}}));
}

TEST(Inject, LettersCarryTheLayoutsScanCode) {
  auto desk = std::make_shared<FakeDesk>();
  desk->scans = {{65, 16}, {81, 30}};  // French: A where Q is, Q where A is
  Inputs in(desk, [] { return At(0, 0, 100, 100); });
  in.Key(30, true);  // A
  in.Key(30, false);
  in.Key(103, true);  // Up keeps its scan code
  in.Keysym(0x41, true);  // Unicode keeps its unit
  EXPECT_EQ(Strokes(desk->Take()), (std::vector<Stroke>{{65, 16, 0}, {65, 16, 2}, {0, 72, 9}, {0, 0x41, 4}}));
  EXPECT_EQ(desk->layout_lookups, 2);
  desk->scans.clear();  // no scan code for the letter: 0 and its virtual key
  in.Key(16, true);
  EXPECT_EQ(Strokes(desk->Take()), (std::vector<Stroke>{{81, 0, 0}}));
  in.Keysym(0x0101F600, true);  // a surrogate pair in one call
  const auto sent = desk->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Strokes(sent).size(), 2u);
  in.Key(240, true);  // unknown: dropped
  in.Button(277, true);
  in.Keysym(0x100, true);
  EXPECT_TRUE(desk->Take().empty());
}

TEST(Inject, CtrlAltDeleteGoesThroughTheAttentionHook) {
  struct Case {
    const char* name;
    std::function<bool()> hook;
    bool release_ctrl_first;
    bool delete_sent;
  } cases[] = {
      {"hook takes it", [] { return true; }, false, false},
      {"hook declines", [] { return false; }, false, true},
      {"no hook", nullptr, false, true},
      {"ctrl released first", [] { return true; }, true, true},
  };
  for (const auto& c : cases) {
    auto desk = std::make_shared<FakeDesk>();
    int asked = 0;
    if (c.hook) {
      SetAttentionHook([&] {
        ++asked;
        return c.hook();
      });
    }
    Inputs in(desk, [] { return At(0, 0, 100, 100); });
    in.Key(29, true);
    in.Key(100, true);
    if (c.release_ctrl_first) in.Key(29, false);
    in.Key(111, true);
    const auto strokes = Strokes(desk->Take());
    const bool sent = std::find(strokes.begin(), strokes.end(), Stroke{0, 83, 9}) != strokes.end();
    EXPECT_EQ(sent, c.delete_sent) << c.name;
    EXPECT_EQ(strokes.front(), (Stroke{0, 29, 8})) << c.name;  // Ctrl itself always goes
    EXPECT_EQ(asked, c.hook && !c.release_ctrl_first ? 1 : 0) << c.name;
    SetAttentionHook(nullptr);
  }
}

TEST(Inject, FollowsTheInputDesktop) {
  FakeDesk desk;
  DeskFollower f(desk);
  EXPECT_EQ(f.Follow(), (std::pair<bool, std::string>{false, "Default"}));
  EXPECT_EQ(f.Follow(), (std::pair<bool, std::string>{false, "Default"}));  // same: not re-bound
  desk.input = 2;
  EXPECT_EQ(f.Follow(), (std::pair<bool, std::string>{true, "Winlogon"}));
  desk.input = 0;  // cannot be opened: stays
  EXPECT_EQ(f.Follow(), (std::pair<bool, std::string>{false, "Winlogon"}));
  desk.input = 1;
  desk.bind_fails = true;
  EXPECT_EQ(f.Follow(), (std::pair<bool, std::string>{false, "Winlogon"}));
  desk.bind_fails = false;
  EXPECT_EQ(f.Follow(), (std::pair<bool, std::string>{true, "Default"}));
  desk.names.erase(1);  // an unreadable name counts as a change
  EXPECT_EQ(f.Follow(), (std::pair<bool, std::string>{true, "?"}));
  f.Close();
  EXPECT_EQ(desk.bound[std::this_thread::get_id()], 99u);  // back home
  EXPECT_EQ(desk.opened, desk.closed);
}

TEST(Inject, EventsGoFromOneThreadOnTheInputDesktopInOrder) {
  auto desk = std::make_shared<FakeDesk>();
  Inputs in(desk, [] { return At(0, 0, 100, 100); });
  in.Key(2, true);
  desk->input = 2;
  in.Key(2, false);
  const auto sent = desk->Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].desk, "Default");
  EXPECT_EQ(sent[1].desk, "Winlogon");
  EXPECT_GT(desk->last.load(), 0);
  std::string seen;
  in.On([&](const std::string& name) { seen = name; });
  EXPECT_EQ(seen, "Winlogon");
}

TEST(Inject, StopLetsGoOfWhatIsHeldAndEndsInput) {
  auto desk = std::make_shared<FakeDesk>();
  Inputs in(desk, [] { return At(0, 0, 100, 100); });
  in.Key(42, true);  // Shift held
  in.Key(30, true);
  in.Key(30, false);
  in.Button(272, true);
  desk->Take();
  in.Stop();
  const auto sent = desk->Take();
  EXPECT_EQ(Strokes(sent), (std::vector<Stroke>{{0, 42, 10}}));
  EXPECT_EQ(Mice(sent), (std::vector<MouseRecord>{{0, 0, 0, 4}}));
  in.Key(30, true);
  in.MoveTo(1, 1);
  bool ran = false;
  in.On([&](const std::string&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(desk->Take().empty());
}

}  // namespace
}  // namespace quillmere::winscreen

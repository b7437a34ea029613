#include "platform/windows/winui/view.h"

#include <gtest/gtest.h>

namespace quillmere::winui {
namespace {

using namespace std::chrono;
using winwords::English;

TEST(View, TheWindowFollowsPairingAndSetupCodes) {
  const base::Time now = base::Time(hours(24 * 400));
  State s;
  View v = MakeView(English(), "studio", s, now);
  EXPECT_EQ(v.code, "");
  EXPECT_EQ(v.qr_link, "");
  EXPECT_EQ(v.new_code_button, "Show a code");
  EXPECT_EQ(v.phone_lines, std::vector<std::string>{"No phones yet. Pair one with the code above."});
  EXPECT_EQ(v.continue_lines.size(), 1u);

  s.pairing_open = true;
  s.code = "ABCD-EFGH";
  s.link = "pemberlock://pair?code=ABCD-EFGH";
  v = MakeView(English(), "studio", s, now);
  EXPECT_EQ(v.code, "ABCD-EFGH");
  EXPECT_EQ(v.qr_link, s.link);
  EXPECT_EQ(v.new_code_button, "New code");

  s.setup_code = "ABCDE-FGHJK";
  v = MakeView(English(), "studio", s, now);
  EXPECT_EQ(v.code, "ABCDE-FGHJK");
  EXPECT_EQ(v.qr_link, "");  // no QR code while a setup code waits
  EXPECT_EQ(v.new_code_button, "Use the QR code instead");

  s.paused = true;
  s.anywhere = true;
  s.auto_update = true;
  v = MakeView(English(), "studio", s, now);
  EXPECT_EQ(v.pause_button, "Resume");
  EXPECT_EQ(v.checks, (std::array<bool, 5>{true, false, false, false, true}));
}

TEST(View, TrayMenuOffersResumeWhilePaused) {
  State s;
  auto menu = TrayMenu(English(), s);
  ASSERT_EQ(menu.size(), 6u);
  EXPECT_EQ(menu[2].id, 0);
  EXPECT_EQ(menu[3].text, "Pause Quillmere");
  s.paused = true;
  EXPECT_EQ(TrayMenu(English(), s)[3].text, "Resume Quillmere");
  EXPECT_EQ(TrayMenu(English(), s)[5].text, "Quit Quillmere");
}

TEST(View, ButtonsActOnTheRightEntry) {
  State s;
  s.phones = {{"1", "Pixel", {}}, {"2", "iPad", {}}};
  EXPECT_FALSE(ForgetTarget(s, -1));
  EXPECT_EQ(ForgetTarget(s, 1)->id, "2");
  EXPECT_FALSE(ForgetTarget(s, 2));
  s.continues = {{"c1", "Claude", "continue", {}}};
  EXPECT_EQ(CancelTarget(s, -1)->id, "c1");  // the only one, selected or not
  s.continues.push_back({"c2", "Codex", "go", {}});
  EXPECT_FALSE(CancelTarget(s, -1));
  EXPECT_EQ(CancelTarget(s, 1)->id, "c2");
  EXPECT_FALSE(CancelTarget(s, 5));
}

TEST(View, ScaleAndQrPlacement) {
  EXPECT_EQ(Scaled(kClientWidth, 144), 600);
  EXPECT_EQ(Scaled(kClientHeight, 144), 1074);
  EXPECT_EQ(Scaled(kClientWidth, 0), 400);
  // 168 px for 33 modules and the quiet zone: 4 px a module, centred.
  const QrPlacement p = PlaceQr(33, 96);
  EXPECT_EQ(p.module, 4);
  EXPECT_EQ(p.x, 20 + (168 - 132) / 2);
  EXPECT_EQ(p.y, 140 + (168 - 132) / 2);
  EXPECT_EQ(PlaceQr(400, 96).module, 1);
}

// An icon file of entries {width, length} with its images after the directory.
std::vector<uint8_t> Ico(const std::vector<std::pair<int, uint32_t>>& entries, size_t cut = 0) {
  std::vector<uint8_t> out = {0, 0, 1, 0, uint8_t(entries.size()), 0};
  uint32_t at = uint32_t(6 + 16 * entries.size());
  for (auto [w, len] : entries) {
    uint8_t e[16] = {uint8_t(w == 256 ? 0 : w), uint8_t(w == 256 ? 0 : w)};
    for (int i = 0; i < 4; ++i) e[8 + i] = uint8_t(len >> (8 * i)), e[12 + i] = uint8_t(at >> (8 * i));
    out.insert(out.end(), e, e + 16);
    at += len;
  }
  for (auto [w, len] : entries) out.insert(out.end(), len, uint8_t(w == 256 ? 255 : w));
  out.resize(out.size() - cut);
  return out;
}

TEST(View, PickIconTakesTheClosestImage) {
  const auto ico = Ico({{16, 3}, {24, 3}, {32, 3}, {48, 3}, {64, 3}, {256, 3}});
  struct Case {
    int size;
    uint8_t want;
  };
  for (const Case& c : {Case{20, 24}, Case{300, 255}, Case{16, 16}, Case{1, 16}, Case{256, 255}, Case{33, 48}}) {
    auto img = PickIcon(ico, c.size);
    ASSERT_TRUE(img) << c.size;
    EXPECT_EQ((*img)[0], c.want) << c.size;
  }
  EXPECT_FALSE(PickIcon(std::vector<uint8_t>{0, 0, 1, 0, 0}, 16));
  EXPECT_FALSE(PickIcon(std::vector<uint8_t>{0, 0, 2, 0, 0, 0}, 16));  // a cursor file
  EXPECT_FALSE(PickIcon(Ico({{16, 3}, {32, 3}}, 1), 16));               // an image past the end
  EXPECT_FALSE(PickIcon(Ico({{16, 0}}), 16));
}

TEST(View, TextsForWindows) {
  EXPECT_EQ(Utf16z(std::string("a\0b\u00e9\U0001F600", 9)), std::u16string(u"ab\u00e9\U0001F600") + u'\0');
  EXPECT_EQ(FromUtf16(u"ab\u00e9\U0001F600"), "ab\u00e9\U0001F600");
  char16_t tip[128];
  Put(tip, std::string(300, 'x'));
  EXPECT_EQ(std::u16string(tip), std::u16string(127, u'x'));
  char16_t small[8];
  Put(small, "hi");
  EXPECT_EQ(std::u16string(small), u"hi");
}

}  // namespace
}  // namespace quillmere::winui

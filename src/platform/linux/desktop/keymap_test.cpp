#include "platform/linux/desktop/keymap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/linux/desktop/appenv.h"
#include "platform/linux/desktop/clipboard.h"
#include "platform/linux/desktop/keysyms.h"

namespace quillmere::desktop {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QM_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Keysyms, TheEmbeddedTableAndItsParse) {
  EXPECT_EQ(KeysymText().substr(0, 2), "# ");
  EXPECT_EQ(KeysymChar("space"), U' ');
  EXPECT_EQ(KeysymChar("a"), U'a');
  EXPECT_EQ(KeysymChar("EuroSign"), U'€');
  EXPECT_EQ(KeysymChar("Cyrillic_ef"), U'ф');
  EXPECT_EQ(KeysymChar("NoSuchKeysym"), std::nullopt);
  EXPECT_EQ(ParseKeysyms(KeysymText()).size(), 1715u);
  // Names kept only for old programs type what the name of their value types.
  struct Case {
    const char* name;
    char32_t typed;
  };
  for (const Case& c : {Case{"quoteright", U'\''}, Case{"Eth", U'Ð'}, Case{"Serbian_dze", U'џ'},
                        Case{"hebrew_beth", U'ב'}, Case{"Greek_IOTAdiaeresis", U'Ϊ'}, Case{"kana_TU", U'ツ'}}) {
    EXPECT_EQ(KeysymChar(c.name), c.typed) << c.name;
  }

  const auto t = ParseKeysyms("# comment 41\na 61\nb\nc 63 64\nd zz\ne 1ffffffff\n#f 66\ng\t67\n");
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at("a"), U'a');
  EXPECT_EQ(t.at("g"), U'g');
}

TEST(Keysyms, NumbersToCharacters) {
  struct Case {
    uint32_t keysym;
    std::optional<char32_t> want;
  } cases[] = {{0x41, U'A'}, {0xe4, U'ä'}, {0x100, std::nullopt}, {0x1000100, U'Ā'}, {0x101f600, U'😀'},
               {0x100d800, std::nullopt}, {0x1000000, std::nullopt}, {0xff0d, U'\r'}, {0xff08, U'\b'},
               {0xffe1, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(KeysymNumberChar(c.keysym), c.want) << std::hex << c.keysym;
}

TEST(Keymap, ReadsRealKeymaps) {
  struct Case {
    const char* file;
    size_t groups;
    std::vector<std::string> names;
    char32_t c;
    size_t group;
    Stroke want;
  } cases[] = {
      {"us.xkb", 1, {"English (US)"}, U'a', 0, {30, {}}},
      {"us.xkb", 1, {"English (US)"}, U'A', 0, {30, {kLeftShift}}},
      {"us.xkb", 1, {"English (US)"}, U'!', 0, {2, {kLeftShift}}},
      {"us.xkb", 1, {"English (US)"}, U' ', 0, {57, {}}},
      {"de.xkb", 1, {"German"}, U'z', 0, {21, {}}},
      {"de.xkb", 1, {"German"}, U'y', 0, {44, {}}},
      {"de.xkb", 1, {"German"}, U'ü', 0, {26, {}}},
      {"de.xkb", 1, {"German"}, U'@', 0, {16, {kRightAlt}}},
      {"de.xkb", 1, {"German"}, U'§', 0, {4, {kLeftShift}}},
      {"de.xkb", 1, {"German"}, U'€', 0, {18, {kRightAlt}}},
      {"us-ru.xkb", 2, {"English (US)", "Russian"}, U'a', 0, {30, {}}},
      {"us-ru.xkb", 2, {"English (US)", "Russian"}, U'ф', 1, {30, {}}},
      {"us-ru.xkb", 2, {"English (US)", "Russian"}, U'Ф', 1, {30, {kLeftShift}}},
  };
  for (const auto& c : cases) {
    auto km = ReadKeymap(Fixture(c.file));
    ASSERT_TRUE(km) << c.file << ": " << km.error().message();
    EXPECT_EQ(km->Groups(), c.groups) << c.file;
    EXPECT_EQ(km->names, c.names) << c.file;
    auto got = km->Find(c.c, c.group);
    ASSERT_TRUE(got) << c.file << " U+" << std::hex << uint32_t(c.c);
    EXPECT_EQ(*got, c.want) << c.file << " U+" << std::hex << uint32_t(c.c);
  }
}

TEST(Keymap, LettersSameKeysAndWhatIsMissing) {
  auto de = ReadKeymap(Fixture("de.xkb"));
  ASSERT_TRUE(de);
  EXPECT_EQ(de->letters[0].at(U'z'), 21u);
  EXPECT_EQ(de->letters[0].at(U'ö'), 39u);
  EXPECT_FALSE(de->Find(U'ф', 0));
  EXPECT_FALSE(de->Find(U'a', 5).has_value() && de->Find(U'a', 5)->key != 30) << "an unknown group reads the first";

  auto ru = ReadKeymap(Fixture("us-ru.xkb"));
  ASSERT_TRUE(ru);
  EXPECT_EQ(ru->letters[1].at(U'ф'), 30u);
  EXPECT_TRUE(ru->same.count(1)) << "Escape types the same in both groups";
  EXPECT_FALSE(ru->same.count(30)) << "a and ф differ";

  EXPECT_FALSE(ReadKeymap("xkb_keymap { };"));
  EXPECT_EQ(FixedKey(0xff0d), 28u);
  EXPECT_EQ(FixedKey(0xff09), 15u);
  EXPECT_EQ(FixedKey(0xff08), 14u);
  EXPECT_EQ(FixedKey(0x61), std::nullopt);
}

TEST(AppEnv, AddsOnlyWhatIsMissing) {
  const auto env = AppEnvOf({"HOME=/h", "WAYLAND_DISPLAY=wayland-7", "QT_QPA_PLATFORMTHEME=x"});
  EXPECT_EQ(env.size(), 7u);
  EXPECT_EQ(EnvValue(env, "WAYLAND_DISPLAY"), "wayland-7");
  EXPECT_EQ(EnvValue(env, "XDG_SESSION_TYPE"), "wayland");
  EXPECT_EQ(EnvValue(env, "XDG_CURRENT_DESKTOP"), "GNOME");
  EXPECT_EQ(EnvValue(env, "MOZ_ENABLE_WAYLAND"), "1");
  EXPECT_EQ(EnvValue(env, "QT_QPA_PLATFORM"), "wayland;xcb");
  EXPECT_EQ(AppEnvOf({}).size(), 5u);

  EXPECT_EQ(SchemeOf("HTTPS://example.test/a:b"), "https");
  EXPECT_EQ(SchemeOf("mailto:x@y"), "mailto");
  EXPECT_EQ(SchemeOf("NoScheme"), "noscheme");
}

// The rules of which copies are reported, over a made-up clock.
TEST(CopyFollower, ReportsEachNewCopyOnce) {
  const auto t0 = base::Clock::time_point{} + std::chrono::hours(1);
  CopyFollower f;
  auto n1 = f.OwnerChanged(false, {"text/plain"});
  auto n2 = f.OwnerChanged(false, {"UTF8_STRING", "text/plain"});
  ASSERT_TRUE(n1 && n2);
  EXPECT_FALSE(f.Settled(*n1)) << "two changes within the settle time: only the second is read";
  auto r = f.Settled(*n2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "UTF8_STRING");
  EXPECT_TRUE(f.Got(*r, "one", t0));
  EXPECT_EQ(f.known, "one");

  // The same text again: within 1 s once, later again.
  r = f.Settled(*f.OwnerChanged(false, {"text/plain"}));
  EXPECT_FALSE(f.Got(*r, "one", t0 + std::chrono::milliseconds(500)));
  r = f.Settled(*f.OwnerChanged(false, {"text/plain"}));
  EXPECT_TRUE(f.Got(*r, "one", t0 + std::chrono::seconds(2)));

  // Emptied, then the same text offered again in one type: never again.
  auto emptied = f.OwnerChanged(false, {});
  auto again = f.OwnerChanged(false, {"text/plain"});
  EXPECT_FALSE(f.Settled(*emptied));
  r = f.Settled(*again);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->reoffer);
  EXPECT_FALSE(f.Got(*r, "one", t0 + std::chrono::seconds(60)));

  // Only an image: nothing read, nothing known.
  EXPECT_FALSE(f.Settled(*f.OwnerChanged(false, {"image/png"})));
  EXPECT_EQ(f.known, "");

  // A read overtaken by a newer change reports nothing; our own change is not read.
  r = f.Settled(*f.OwnerChanged(false, {"STRING"}));
  f.SetByUs();
  EXPECT_FALSE(f.Got(*r, "two", t0 + std::chrono::seconds(70)));
  EXPECT_TRUE(f.ours);
  EXPECT_FALSE(f.OwnerChanged(true, {"text/plain"}));
}

TEST(CopyFollower, CleanText) {
  EXPECT_EQ(CleanCopiedText("a\r\nb\rc\n"), "a\nb\rc\n");
  EXPECT_EQ(CleanCopiedText("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(CleanCopiedText("bad \xff"), "");
  EXPECT_EQ(CleanCopiedText(std::string(11, 'x'), 10), "");
  EXPECT_EQ(CleanCopiedText(std::string(10, 'x'), 10), std::string(10, 'x'));
}

}  // namespace
}  // namespace quillmere::desktop

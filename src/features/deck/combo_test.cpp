/*
 * Checks the parser on accepted and refused text, then the writers, the name lists and a round
 * trip through both. Expected messages are compared whole, so a change of wording in the parser
 * has to be made here too.
 */
#include "features/deck/combo.h"

#include <gtest/gtest.h>

namespace quillmere::deck {
namespace {

TEST(DeckCombo, Parsed) {
  struct Case {
    const char* text;
    // flags is the OR of the modifier bits: ctrl 0x40000 and alt 0x80000 make 0xC0000. Parts may
    // come in any order, so p+cmd passes, and Delete gives 51, the key also called backspace.
    int64_t code, flags;
  } cases[] = {
      {"cmd+shift+p", 35, 0x120000}, {"⌘+⇧+P", 35, 0x120000},   {"Cmd + Shift + P", 35, 0x120000},
      {"p+cmd", 35, 0x100000},       {"CTRL+Alt+Delete", 51, 0xC0000}, {"return", 36, 0},
      {"enter", 36, 0},              {"RETURN", 36, 0},          {"-", 27, 0},
      {"minus", 27, 0},              {"cmd+F13", 105, 0x100000}, {"fn+f5", 96, 0x800000},
      {"shift+equal", 24, 0x20000},  {"\\", 42, 0},              {"forward_delete", 117, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseCombo(c.text);
    // The streamed text is evaluated only when the assertion fails, so error() isn't called on a
    // good result.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->code, c.code) << c.text;
    EXPECT_EQ(r->flags, c.flags) << c.text;
  }
}

TEST(DeckCombo, Refused) {
  const std::string unknown =
      " isn't a key Quillmere knows: use a–z, 0–9, f1–f20, return, tab, space, delete, escape, the arrows (left, "
      "right, up, down), home, end, page_up, page_down or a symbol (minus, equal, comma, period, slash…)";
  const std::string empty = " has an empty part: write modifiers and one key joined by +, like cmd+shift+p";
  // Where a text has two faults, the row fixes which one is reported: parts are read left to
  // right, so cmd+cmd+x+y stops at the second cmd and x+y+cmd+cmd at y. An unknown key is quoted
  // trimmed and in lower case.
  struct Case {
    std::string text, message;
  } cases[] = {
      {"+", "“+” isn't a key of its own: write shift+equal"},
      {"cmd++", "“+” isn't a key of its own: write shift+equal"},
      {"cmd+ +p", "“cmd+ +p”" + empty},
      {"cmd++p", "“cmd++p”" + empty},
      {"", "“”" + empty},
      {"cmd+command+p", "“cmd+command+p” names a modifier twice"},
      {"ctrl+⌃+c", "“ctrl+⌃+c” names a modifier twice"},
      {"cmd+cmd+x+y", "“cmd+cmd+x+y” names a modifier twice"},
      {"cmd+shift", "“cmd+shift” has no key, only modifiers: add one, like cmd+shift+p"},
      {"a+b", "“a+b” has two keys: a combination is modifiers and one key"},
      {"x+y+cmd+cmd", "“x+y+cmd+cmd” has two keys: a combination is modifiers and one key"},
      {"f21", "“f21”" + unknown},
      {" Numpad1 ", "“numpad1”" + unknown},
      {"⌘⇧+P", "“⌘⇧”" + unknown},
  };
  for (const auto& c : cases) {
    auto r = ParseCombo(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(DeckCombo, Written) {
  EXPECT_EQ(FormatCombo(35, 0x120000), "shift+cmd+p");
  EXPECT_EQ(FormatCombo(53, 0), "escape");
  EXPECT_EQ(FormatCombo(999, 0), "key 999");
  // Bit 0x1 belongs to no modifier and leaves no trace in the text.
  EXPECT_EQ(FormatCombo(0, 0x9E0000 | 0x1), "fn+ctrl+option+shift+cmd+a");
  EXPECT_EQ(LinuxCombo(35, 0x120000), "Ctrl+Shift+P");
  EXPECT_EQ(LinuxCombo(123, 0x80000), "Alt+←");
  EXPECT_EQ(LinuxCombo(0, 0x140000), "Ctrl+A");
  EXPECT_EQ(LinuxCombo(96, 0x800000), "Fn+F5");
  auto names = KeyNames();
  ASSERT_EQ(names.size(), 81u);
  EXPECT_EQ(names[0], "return");
  EXPECT_EQ(names[1], "tab");
  EXPECT_EQ(names[2], "space");
  // 25 named keys, 26 letters and 10 digits fill indexes 0 to 60, so f1 is 61 and f19 is 79.
  EXPECT_EQ(names[79], "f19");
  EXPECT_EQ(names[80], "f20");
  EXPECT_EQ(ModifierNames(), (std::vector<std::string>{"fn", "ctrl", "option", "shift", "cmd"}));
  EXPECT_EQ(ControlWord("xy"), "XY pad");
  EXPECT_EQ(ControlWord("key"), "");
  // Every name reads back as its own code.
  for (const std::string& n : names) {
    auto r = ParseCombo(n);
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_EQ(FormatCombo(r->code, 0), n);
  }
}

}  // namespace
}  // namespace quillmere::deck

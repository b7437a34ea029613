/*
 * Checks the character classes against a table, then case mapping, trimming and repair on text
 * with invalid bytes.
 */
#include "core/base/unicode.h"

#include <gtest/gtest.h>

namespace quillmere::base {
namespace {

TEST(Unicode, Classes) {
  struct Case {
    long r;
    bool space, line_break, letter;
  } cases[] = {
      {' ', true, false, false},      {'\v', true, true, false},   {0x85, true, true, false},
      {0xA0, true, false, false},     {0x3000, true, false, false}, {0x2028, true, true, false},
      {0x200B, false, false, false},  {'a', false, false, true},   {0xE9, false, false, true},
      {0x4E2D, false, false, true},   {'7', false, false, false},  {-1, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUnicodeSpace(c.r), c.space) << c.r;
    EXPECT_EQ(IsLineBreak(c.r), c.line_break) << c.r;
    EXPECT_EQ(IsLetter(c.r), c.letter) << c.r;
  }
}

TEST(Unicode, LowerTrimAndRepair) {
  EXPECT_EQ(ToLower("ÀbC\xff"), "àbc\xff");
  EXPECT_EQ(TrimSpace("\u3000 a b\t\u2029"), "a b");
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace("   "), "");
  // The last two bytes begin a three-byte sequence that is cut short, so each is replaced
  // separately.
  EXPECT_EQ(ValidUtf8("a\xffz\xe2\x80"), "a\uFFFDz\uFFFD\uFFFD");
  EXPECT_TRUE(IsValidUtf8("é中"));
  // An overlong form of '/', which must be refused although its bits give a valid character.
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));
}

}  // namespace
}  // namespace quillmere::base

/*
 * Runs Line over a table of inputs with the limit and the text wanted for each.
 */
#include "core/shown/shown.h"

#include <gtest/gtest.h>

namespace quillmere::shown {
namespace {

TEST(Line, MakesOneSafeLine) {
  struct Case {
    std::string in;
    size_t max;
    // Limits count code points, not bytes: of the Japanese text, max 3 keeps three characters of
    // three bytes each. The bytes \xc2\x85 are U+0085, a control that counts as white space, so
    // "c1" and "x" stay parted.
    std::string want;
  } cases[] = {
      {"one\t  \ntwo", 64, "one two"},
      {" \t\n\u00a0\u3000 ", 64, ""},
      {"abc def", 4, "abc"},
      {"abc def", 5, "abc d"},
      {"abc def", 0, ""},
      {"  lead and trail  ", 64, "lead and trail"},
      {"a\u0301\u0301\u0301\u0301\u0301\u0301b", 64, "a\u0301\u0301\u0301\u0301b"},
      {"\u0301start", 64, "start"},
      {"\u200d\u202e\u3164\u200b\ufeff", 64, ""},
      {"bell\x07 del\x7f c1\xc2\x85x", 64, "bell del c1 x"},
      {"ok\xff\xfe!", 64, "ok!"},
      {"\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8", 3, "\u65e5\u672c\u8a9e"},
      {"soft\u00adhyphen\ufffc", 64, "softhyphen"},
  };
  for (const auto& c : cases) EXPECT_EQ(Line(c.in, c.max), c.want) << c.in << " / " << c.max;
}

}  // namespace
}  // namespace quillmere::shown

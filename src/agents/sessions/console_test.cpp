#include "agents/sessions/console.h"

#include <gtest/gtest.h>

namespace quillmere::agents::sessions {
namespace {

TEST(ConsoleTest, RowsOfTheWindow) {
  struct Case {
    int top, bottom, first, last;
  } cases[] = {
      {0, 299, 100, 299},  // 300 rows high: the last 200
      {50, 50, 50, 50},    // one row high
      {10, 209, 10, 209},  // exactly 200
      {10, 210, 11, 210},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleRows(c.top, c.bottom), std::make_pair(c.first, c.last)) << c.top << ".." << c.bottom;
  }
}

TEST(ConsoleTest, RowTextAsRead) {
  struct Case {
    std::u16string units;
    size_t read;
    std::string text;
  } cases[] = {
      {u"PS C:\\>   ", 10, "PS C:\\>"},
      {u"        ", 8, ""},                                    // a blank row is an empty line
      {std::u16string(u"ok \0\0 ", 6), 6, "ok"},              // NULs and spaces at the end
      {u"abcdef", 3, "abc"},                                  // only what the console says it read
      {u"\u276F 1. Yes", 8, "\u276F 1. Yes"},
      {u"\U0001F600 x", 4, "\U0001F600 x"},                   // a surrogate pair
      {std::u16string(1, char16_t(0xD800)) + u"x", 2, "\xEF\xBF\xBDx"},  // half a pair
      {u"short", 40, "short"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConsoleRow(c.units, c.read), c.text);
  EXPECT_EQ(ConsoleText({"a", "", "b"}), "a\n\nb\n");
  EXPECT_EQ(ConsoleText({}), "");
}

TEST(ConsoleTest, CappedKeepsTheStartAndNeverFails) {
  Capped c(8);
  c.Write("12345");
  c.Write("6789abc");
  c.Write("more");
  EXPECT_EQ(c.Text(), "12345678");
}

}  // namespace
}  // namespace quillmere::agents::sessions

#include "core/base/ascii.h"

#include <gtest/gtest.h>

namespace quillmere::base {
namespace {

using namespace std::literals;

TEST(Ascii, Trim) {
  struct Case {
    std::string_view in, set, want;
  } cases[] = {
      {" \t\n\v\f\ra b\r\n", kAsciiSpace, "a b"},
      {"  \r\n ", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      // A no-break space is two bytes of one character, never white space here.
      {"\u00a0x\u00a0", kAsciiSpace, "\u00a0x\u00a0"},
      {"\v x \f", " \t", "\v x \f"},
      {"\0\0 x\0"sv, "\0 "sv, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimAscii(c.in, c.set), c.want) << c.in;
}

}  // namespace
}  // namespace quillmere::base

/*
 * Checks the code alphabet's members, the exact length rule and the reach of the random codes.
 */
#include "net/store/code_alphabet.h"

#include <set>

#include <gtest/gtest.h>

namespace quillmere::store {
namespace {

TEST(CodeAlphabet, ThirtyTwoCharactersWithoutLookAlikes) {
  EXPECT_EQ(kCodeAlphabet.size(), 32u);
  // The string_view stops before the literal's closing NUL, so 12 characters are tried and '0' is
  // the only one that belongs.
  for (char c : std::string_view("ILOUilou-_ 0")) EXPECT_EQ(InCodeAlphabet(c), c == '0') << c;
  struct Case {
    const char* code;
    size_t length;
    bool ok;
  } cases[] = {{"Y8Y0YD7X", 8, true},   {"Y8Y0YD7", 8, false},    {"Y8Y0-D7X", 8, false},
               {"y8y0yd7x", 8, false},  {"K7M2Q9X4TB", 10, true}, {"K7M2Q9X4TB", 8, false},
               {"K7M2Q9X4TO", 10, false}, {"", 0, true}};
  for (const auto& c : cases) EXPECT_EQ(IsAlphabetCode(c.code, c.length), c.ok) << c.code;
}

TEST(CodeAlphabet, RandomCodesUseTheWholeAlphabet) {
  // A set drops repeats, so its size reaches 32 only when each character was drawn at least once.
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string code = RandomAlphabetCode(10);
    ASSERT_TRUE(IsAlphabetCode(code, 10)) << code;
    seen.insert(code.begin(), code.end());
  }
  // 2000 draws leave a character out with a chance of about 32 * e^-62.
  EXPECT_EQ(seen.size(), 32u);
}

}  // namespace
}  // namespace quillmere::store

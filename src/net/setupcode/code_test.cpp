#include "net/setupcode/code.h"

#include <gtest/gtest.h>

namespace quillmere::setupcode {
namespace {

TEST(SetupCode, TypedFormsNormaliseAndParse) {
  struct Case {
    const char* typed;
    const char* normal;
    const base::Error* fails;  // nullptr: parses to normal
  };
  const Case cases[] = {
      {"abcde-fghj6", "ABCDEFGHJ6", nullptr},
      {"ABCDEFGHJ6", "ABCDEFGHJ6", nullptr},
      {" AbCdE fGhJ6 ", "ABCDEFGHJ6", nullptr},
      {"\uFF21\uFF22\uFF23\uFF24\uFF25\uFF46\uFF47\uFF48\uFF4A\uFF16", "ABCDEFGHJ6", nullptr},  // full-width
      {"iLooU-0000q", "1100V0000Q", nullptr},  // look-alike letters, either case
      {"IlOOu0000Q", "1100V0000Q", nullptr},
      // A Korean keyboard in Hangul mode: q w e, then the syllable g k s, then keys.
      {"\u3142\u3148\u3137\uD55Cqnpv", "QWEGKSQNPV", nullptr},
      {"\uBDC1", "QNPFR", &ErrLength()},  // compound vowel and final: q n p f r
      {"0000000000", "0000000000", nullptr},
      {"0000000001", "0000000001", &ErrTypo()},
      {"ABCDEFGHJK", "ABCDEFGHJK", &ErrTypo()},  // the example of the length message is no code
      {"ABCDEFGHJ7", "ABCDEFGHJ7", &ErrTypo()},
      {"00000000000", "00000000000", &ErrLength()},  // eleven, though nine zeros would check
      {"000000000", "000000000", &ErrLength()},
      {"--- ?! \u00E9\u4E2D", "", &ErrLength()},
      {"", "", &ErrLength()},
      {"\xff\xfe" "0000000000", "0000000000", nullptr},  // invalid UTF-8 is dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(Normalize(c.typed), c.normal);
    auto code = Parse(c.typed);
    if (c.fails == nullptr) {
      ASSERT_TRUE(code) << code.error().message();
      EXPECT_EQ(code->text, c.normal);
    } else {
      ASSERT_FALSE(code);
      EXPECT_TRUE(code.error().Is(*c.fails)) << code.error().message();
    }
  }
}

TEST(SetupCode, HangulKeysAndCheck) {
  EXPECT_EQ(HangulKeys("\u3142\u3148\u3137"), "qwe");
  EXPECT_EQ(HangulKeys("\uD55C"), "gks");
  EXPECT_EQ(HangulKeys("\uBDC1"), "qnpfr");
  EXPECT_EQ(HangulKeys("\u3132\u3133\u3163\uFF21x"), "RrtlAx");
  EXPECT_EQ(HangulKeys("\uAC00\uD7A3"), "rkglg");  // first and last syllables
  EXPECT_EQ(Check("000000000"), '0');
  EXPECT_EQ(Check("ABCDEFGHJ"), '6');
  EXPECT_EQ(ErrLength().message(), "a code from the phone is 10 characters, like ABCDE-FGHJK");
  EXPECT_EQ(ErrTypo().message(), "that code has a typo: check it on your phone");
}

TEST(SetupCode, LocatorAndShownForm) {
  EXPECT_EQ(Locator("0000000000"), "000");
  EXPECT_EQ(Locator("AB"), "");
  EXPECT_EQ(Locator("ABC"), "ABC");
  EXPECT_EQ(Shown("0000000000"), "00000-00000");
  EXPECT_EQ(Shown("ABCDEFGHJ6"), "ABCDE-FGHJ6");
  EXPECT_EQ(Shown("ABC"), "ABC");
}

}  // namespace
}  // namespace quillmere::setupcode

#include "core/base/bytes.h"

#include <gtest/gtest.h>

namespace quillmere::base {
namespace {

TEST(Hex, RoundTripsAndRejects) {
  const Bytes b = {0x00, 0xab, 0xff};
  EXPECT_EQ(HexEncode(b), "00abff");
  EXPECT_EQ(HexDecode("00ABff").value(), b);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Base64, KindsAndStrictness) {
  const std::string s = "\xfb\xff\x01";
  struct Case {
    std::string in;
    Base64 kind;
    const char* want;
  } cases[] = {
      {s, Base64::kStd, "+/8B"},     {s, Base64::kUrl, "-_8B"},   {"ab", Base64::kStd, "YWI="},
      {"ab", Base64::kStdRaw, "YWI"}, {"a", Base64::kUrl, "YQ=="}, {"", Base64::kStd, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.in), c.kind), c.want);
    auto back = Base64Decode(c.want, c.kind);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(AsText(*back), c.in);
  }
  for (const char* bad : {"YWI", "Y===", "YW@=", "YR==", "-_8B"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(BigEndian, PutsAndGets) {
  uint8_t buf[8];
  PutU32(buf, 0x01020304);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(GetU32(buf), 0x01020304u);
  PutU64(buf, 0x0102030405060708ull);
  EXPECT_EQ(GetU64(buf), 0x0102030405060708ull);
  PutU16(buf, 0xBEEF);
  EXPECT_EQ(GetU16(buf), 0xBEEF);
  EXPECT_NE(SecureRandomBytes(16), SecureRandomBytes(16));
}

}  // namespace
}  // namespace quillmere::base

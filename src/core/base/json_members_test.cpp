#include "core/base/json_members.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillmere::base {
namespace {

constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();

Json Parsed(std::string_view text) { return ParseJson(text).value(); }

// The rules the readers keep, side by side: most take any number and hold it to the range (timestamps, counts in
// agents' logs and the deck's files); the client's settings and agents' exit codes take only integers the range
// holds; the shell's answers refuse what is out of range rather than hold it.
TEST(WholeNumber, EachRuleReadsNumbersItsOwnWay) {
  constexpr WholeRule kHeldIntegers{.decimals = false};
  constexpr WholeRule kDecimalsInRange{.hold = false};
  const std::optional<int64_t> none;
  struct Case {
    const char* text;
    std::optional<int64_t> held, exact, integers, in_range;
  } cases[] = {
      {"7", 7, 7, 7, 7},
      {"-7", -7, -7, -7, -7},
      {"2.7", 2, none, none, 2},
      {"-2.7", -2, none, none, -2},
      {"30.0", 30, none, none, 30},
      {"1e3", 1000, none, none, 1000},
      {"9223372036854775807", kMost, kMost, kMost, kMost},
      {"9223372036854775808", kMost, none, kMost, none},
      {"18446744073709551615", kMost, none, kMost, none},
      {"-9223372036854775808", kLeast, kLeast, kLeast, kLeast},
      // Written beyond the range, it is read as a decimal, which rounds to the end of the range.
      {"-9223372036854775809", kLeast, none, none, kLeast},
      {"1e300", kMost, none, none, none},
      {"-1e300", kLeast, none, none, none},
      {"\"7\"", none, none, none, none},
      {"true", none, none, none, none},
      {"null", none, none, none, none},
      {"[7]", none, none, none, none},
  };
  for (const auto& c : cases) {
    const Json v = Parsed(c.text);
    EXPECT_EQ(WholeNumber(v), c.held) << c.text;
    EXPECT_EQ(WholeNumber(v, kExactWhole), c.exact) << c.text;
    EXPECT_EQ(WholeNumber(v, kHeldIntegers), c.integers) << c.text;
    EXPECT_EQ(WholeNumber(v, kDecimalsInRange), c.in_range) << c.text;
  }
}

TEST(WholeCount, BelowZeroIsOutOfRange) {
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  const std::optional<uint64_t> none;
  struct Case {
    const char* text;
    std::optional<uint64_t> held, exact, in_range;
  } cases[] = {
      {"7", 7, 7, 7},
      {"18446744073709551615", kAll, kAll, kAll},
      {"-1", 0, none, none},
      {"2.7", 2, none, 2},
      {"-0.5", 0, none, 0},
      {"-2.5", 0, none, none},
      {"1e300", kAll, none, none},
      {"\"7\"", none, none, none},
  };
  for (const auto& c : cases) {
    const Json v = Parsed(c.text);
    EXPECT_EQ(WholeCount(v), c.held) << c.text;
    EXPECT_EQ(WholeCount(v, kExactWhole), c.exact) << c.text;
    EXPECT_EQ(WholeCount(v, {.hold = false}), c.in_range) << c.text;
  }
  // Values made in code may hold a signed integer the parser would have made unsigned.
  EXPECT_EQ(WholeCount(Json(int64_t(5)), kExactWhole), 5u);
  // Not from a parser either: JSON has no infinity, so it is no number.
  EXPECT_EQ(WholeNumber(Json(std::numeric_limits<double>::infinity())), std::nullopt);
}

TEST(MemberReaders, AWrongMemberReadsAsItsFallbackAndCostsNothingElse) {
  const Json j = Parsed(R"({"text":"a","flag":true,"int":-3,"count":4,"number":0.5,"object":{"x":1},"list":["a",2,"b"],
                            "null":null,"wrong":[1]})");
  EXPECT_EQ(MemberText(j, "text"), "a");
  EXPECT_TRUE(MemberFlag(j, "flag"));
  EXPECT_EQ(MemberInt(j, "int"), -3);
  EXPECT_EQ(MemberCount(j, "count"), 4u);
  EXPECT_EQ(MemberNumber(j, "number"), 0.5);
  EXPECT_EQ(MemberInt(MemberObject(j, "object"), "x"), 1);
  EXPECT_EQ(MemberList(j, "list").size(), 3u);
  EXPECT_EQ(MemberTexts(j, "list"), (std::vector<std::string>{"a", "b"}));
  for (const char* key : {"absent", "null", "wrong"}) {
    EXPECT_EQ(MemberText(j, key, "fallback"), "fallback") << key;
    EXPECT_TRUE(MemberFlag(j, key, true)) << key;
    EXPECT_EQ(MemberInt(j, key, 9), 9) << key;
    EXPECT_EQ(MemberCount(j, key, 9), 9u) << key;
    EXPECT_EQ(MemberNumber(j, key, 9), 9) << key;
    EXPECT_TRUE(MemberObject(j, key).is_null()) << key;
    EXPECT_FALSE(FindText(j, key)) << key;
    EXPECT_FALSE(FindObject(j, key)) << key;
  }
  EXPECT_TRUE(MemberList(j, "absent").is_array());
  EXPECT_TRUE(MemberTexts(j, "wrong").empty());
  EXPECT_EQ(MemberText(j, "int"), "");
  EXPECT_FALSE(MemberFlag(j, "text"));
  // null is a member, but not a given one.
  EXPECT_NE(Member(j, "null"), nullptr);
  EXPECT_EQ(GivenMember(j, "null"), nullptr);
  EXPECT_NE(GivenMember(j, "wrong"), nullptr);
}

TEST(MemberReaders, AnythingButAnObjectHasNoMembers) {
  for (const char* text : {"null", "[\"text\"]", "\"text\"", "7"}) {
    const Json v = Parsed(text);
    EXPECT_EQ(Member(v, "text"), nullptr) << text;
    EXPECT_EQ(MemberText(v, "text", "none"), "none") << text;
    EXPECT_EQ(FindInt(v, "text"), std::nullopt) << text;
  }
  // A member of a member that is not there reads as its fallback too.
  EXPECT_EQ(MemberText(MemberObject(Parsed("{}"), "a"), "b", "none"), "none");
}

}  // namespace
}  // namespace quillmere::base

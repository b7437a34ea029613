/*
 * Checks the writer's output byte by byte and the reader's failures as returned values. Most tests
 * walk a table of cases and print the case when one fails. Sample feeds the style test and Nested
 * builds the deep texts, whose level counts are taken from kJsonMostDepth where the limit itself
 * is tested.
 */
#include "core/base/json.h"

#include <gtest/gtest.h>

namespace quillmere::base {
namespace {

// The keys are put in out of alphabetical order, so the sorted style must give a different text
// from the standard one. The name holds all three HTML characters, and the empty object shows that
// indentation leaves "{}" whole.
Json Sample() {
  Json j;
  j["name"] = "a<b>&c";
  j["count"] = 8;
  j["ratio"] = 0.5;
  j["list"] = Json::array({1, "x"});
  j["empty"] = Json::object();
  return j;
}

TEST(WriteJson, StylesGiveTheirExactText) {
  struct Case {
    const char* what;
    JsonStyle style;
    const char* want;
  } cases[] = {
      {"standard", kJsonStandard,
       R"({"name":"a\u003cb\u003e\u0026c","count":8,"ratio":0.5,"list":[1,"x"],"empty":{}})"},
      {"sorted", kJsonSorted, R"({"count":8,"empty":{},"list":[1,"x"],"name":"a\u003cb\u003e\u0026c","ratio":0.5})"},
      {"phone", kJsonPhone, R"({"name":"a<b>&c","count":8,"ratio":0.5,"list":[1,"x"],"empty":{}})"},
      {"file", kJsonFile,
       "{\n \"name\": \"a\\u003cb\\u003e\\u0026c\",\n \"count\": 8,\n \"ratio\": 0.5,\n \"list\": [\n  1,\n  \"x\"\n ],\n"
       " \"empty\": {}\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJson(Sample(), c.style), c.want) << c.what;
}

TEST(WriteJson, EscapesStringsLikeAStandardEncoder) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"ok\xff\xc3(", R"("ok\ufffd\ufffd(")"},
      {"\u00e9\U0001F600", "\"\u00e9\U0001F600\""},
      {"a/b", R"("a/b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.want);
  EXPECT_EQ(JsonString("a/b", {.escape_slash = true}), R"("a\/b")");
}

TEST(WriteJson, NumbersTakeTheirShortestForm) {
  struct Case {
    Json v;
    const char* want;
  } cases[] = {
      {8, "8"},           {8.0, "8"},      {0.5, "0.5"},   {-0.25, "-0.25"}, {1e21, "1e+21"},
      {1e20, "100000000000000000000"},    {1e-7, "1e-7"}, {0.000001, "0.000001"},
      {uint64_t(18446744073709551615ull), "18446744073709551615"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  // The pairs 1e20 and 1e21, and 0.000001 and 1e-7, lie on either side of the switch to an
  // exponent. 8 and 8.0 both give "8", so the text does not show which kind the number was.
  for (const auto& c : cases) EXPECT_EQ(WriteJson(c.v), c.want);
  EXPECT_EQ(WriteJson(Json::array(), kJsonFile), "[]");
  EXPECT_EQ(WriteJson(Json(nullptr), {.final_newline = true}), "null\n");
}

TEST(ParseJson, FailsAsAValue) {
  auto ok = ParseJson(R"({"b":1,"a":[true,null]})");
  // Has to be an ASSERT: the next line reads *ok, which holds no value after a failure.
  ASSERT_TRUE(ok);
  EXPECT_EQ(WriteJson(*ok), R"({"b":1,"a":[true,null]})");
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul"}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r) << bad;
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // library's wording open.
    EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u) << r.error().message();
  }
}

// Makes no bracket balance of its own: an empty close leaves the text unclosed, and inner may add
// a level. Nested(most, ...) around "{}" is therefore 513 levels deep, one past the limit.
std::string Nested(int levels, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// The cases separate the two stages of JsonTooDeep. "[1 2" followed by 5000 brackets passes the
// bracket count's limit, but DepthWalk meets the syntax error first, so the text is invalid and
// not deep. Brackets inside strings are cleared by the count alone.
TEST(ParseJson, RefusesNestingPastTheLimitWithoutRecursing) {
  const int most = kJsonMostDepth;
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    bool too_deep;  // what JsonTooDeep says
  } cases[] = {
      {"arrays at the limit", Nested(most, "[", "1", "]"), true, false},
      {"objects at the limit", Nested(most - 1, "{\"a\":", "{}", "}"), true, false},
      {"arrays past the limit", Nested(most + 1, "[", "", "]"), false, true},
      {"objects past the limit", Nested(most, "{\"a\":", "{}", "}"), false, true},
      {"mixed, 100000 deep", Nested(50000, "[{\"k\":", "null", "}]"), false, true},
      {"unclosed, 100000 deep", std::string(100000, '['), false, true},
      {"white space first", " \n\t" + std::string(100000, '['), false, true},
      {"a text that opens with no bracket", "\"a\"" + std::string(100000, '['), false, false},
      {"deep in one member", "{\"cwd\":\"/\",\"tool_input\":" + Nested(100000, "[", "", "]") + "}", false, true},
      {"brackets inside strings", Nested(10, "[", "\"" + std::string(5000, '[') + "\\\"{{\"", "]"), true, false},
      {"escaped quotes keep the string open", "[\"\\\"" + std::string(5000, '{') + "\"]", true, false},
      {"broken before the depth", "[1 2" + std::string(5000, '['), false, false},
      {"binary bytes", "{\x01\xff" + std::string(5000, '['), false, false},
      {"a string key then deep", "{\"a\" " + std::string(5000, '['), false, false},
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    EXPECT_EQ(JsonTooDeep(c.text), c.too_deep) << c.what;
    if (!r) {
      // A refused text must carry the depth error exactly when JsonTooDeep says so, which ties the
      // two functions' answers together.
      EXPECT_EQ(r.error().Is(ErrJsonTooDeep()), c.too_deep) << c.what << ": " << r.error().message();
    } else {
      // A value at the limit is copied and written whole.
      const Json copy = *r;
      // Copying and writing both recurse, so this also shows that 512 levels fit on the test
      // thread's stack.
      EXPECT_EQ(WriteJson(copy, kJsonPhone), WriteJson(*r, kJsonPhone)) << c.what;
    }
  }
  // The brackets are never closed, yet the message names the depth, because the depth check comes
  // before the parse.
  EXPECT_EQ(ParseJson(std::string(100000, '[')).error().message(), "invalid JSON: nested deeper than 512 levels");
}

}  // namespace
}  // namespace quillmere::base

#include "agents/activity/skim.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace quillmere::agents::activity {
namespace {

TEST(Skim, LinesInFieldsOut) {
  struct Case {
    std::string line;
    bool ok;
    std::string type, timestamp, message;
    bool is_meta = false, tool_use_result = false;
  } cases[] = {
      {R"({"type":"user","timestamp":"2025-01-02T03:04:05Z","message":{"a":[1,2]}})", true, "user",
       "2025-01-02T03:04:05Z", R"({"a":[1,2]})"},
      {"  \t{\"type\" : \"assistant\" ,\n \"message\" : \"hi\" }", true, "assistant", "", R"("hi")"},
      {R"({"type":7,"timestamp":"t"})", true, "", "t", ""},
      {R"({"timestamp":"2025\u002d01","type":"x"})", true, "x", "2025-01", ""},
      {R"({"type":"a\\","x":1})", true, "a\\", "", ""},
      {R"({"type":"say \"hi\"","x":1})", true, "say \"hi\"", "", ""},
      {R"({"isMeta":true,"toolUseResult":{"big":[{"x":"}"}]},"type":"user"})", true, "user", "", "", true, true},
      {R"({"isMeta":false,"type":"user"})", true, "user", "", ""},
      {R"({"type":"a","type":"b"})", true, "b", "", ""},
      {R"({"message":[1,{"k":null}] ,"type":"user"})", true, "user", "", R"([1,{"k":null}])"},
      {R"({"type":"user","message":{"a":1})", false, "", "", ""},
      {R"({"type":"user")", false, "", "", ""},
      {R"(["type","user"])", false, "", "", ""},
      {"", false, "", "", ""},
      {"not json", false, "", "", ""},
      {R"({"type":"user",})", false, "", "", ""},
      {R"({"type" "user"})", false, "", "", ""},
      {R"({})", true, "", "", ""},
      {R"({"type":"bad \u12"})", true, "", "", ""},
  };
  for (const auto& c : cases) {
    const SkimmedLine s = SkimLine(c.line);
    EXPECT_EQ(s.ok, c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(s.type, c.type) << c.line;
    EXPECT_EQ(s.timestamp, c.timestamp) << c.line;
    EXPECT_EQ(s.message, c.message) << c.line;
    EXPECT_EQ(s.is_meta, c.is_meta) << c.line;
    EXPECT_EQ(s.tool_use_result, c.tool_use_result) << c.line;
  }
}

TEST(Skim, UserMessages) {
  struct Case {
    std::string message;
    std::vector<std::pair<std::string, bool>> results;
    bool has_text;
  } cases[] = {
      {R"({"role":"user","content":"hello"})", {}, true},
      {R"({"content":""})", {}, false},
      {R"({"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"},)"
       R"({"type":"tool_result","tool_use_id":"t2","is_error":true,"content":[{"type":"text","text":"x"}]}]})",
       {{"t1", false}, {"t2", true}},
       false},
      {R"({"content":[{"type":"text","text":""},{"type":"text","text":"hi"}]})", {}, true},
      {R"({"content":[{"type":"tool_result","is_error":false}]})", {{"", false}}, false},
      {R"({"content":[{"type":"text","text":5}]})", {}, false},
      {R"({"content":[{"type":"tool_result","tool_use_id":"a\u0062"}]})", {{"ab", false}}, false},
      // Results before a malformed part are kept.
      {R"({"content":[{"type":"tool_result","tool_use_id":"t1"},{"type":"tool_result","tool_use_id":"t2" ]})",
       {{"t1", false}},
       false},
      {R"({"content":42})", {}, false},
      {R"(  {"content":["x"]})", {}, false},
  };
  for (const auto& c : cases) {
    const SkimmedUser u = SkimUser(c.message);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& r : u.results) got.emplace_back(r.id, r.failed);
    EXPECT_EQ(got, c.results) << c.message;
    EXPECT_EQ(u.has_text, c.has_text) << c.message;
  }
}

TEST(Skim, Walkers) {
  using namespace skim;
  const std::string s = R"("ab\\" x "a\"b" tru 12,)";
  EXPECT_EQ(SkipString(s, 0), 6);
  EXPECT_EQ(SkipString(s, 9), 15);
  EXPECT_EQ(SkipString(s, 1), -1);
  EXPECT_EQ(SkipValue(s, 16), 19);
  EXPECT_EQ(SkipValue(s, 20), 22);
  EXPECT_EQ(SkipValue("123", 0), 3);
  EXPECT_EQ(SkipValue("", 0), -1);
  EXPECT_EQ(StringAt(s, 9).first, "a\"b");
  EXPECT_EQ(StringAt(s, 16).first, "");
  EXPECT_EQ(StringAt(R"("\ud83d\ude00 \ud800")", 0).first, "\U0001F600 \uFFFD");
  EXPECT_EQ(StringAt(R"("\x")", 0).first, "");
}

TEST(Skim, DeepNestingFailsInsteadOfOverflowing) {
  std::string deep = R"({"type":"user","message":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(SkimLine(deep).ok);
  std::string fine = R"({"type":"user","message":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(SkimLine(fine).ok);
}

TEST(Skim, FuzzEntryTakesNastyInputs) {
  const std::string inputs[] = {
      "",
      "{",
      "\"",
      "{\"",
      "{\"type\":\"\\",
      "{\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"\\u",
      std::string(200000, '{'),
      std::string(200000, '['),
      "{\"a\":" + std::string(5000, '[') + "1",
      std::string("{\"type\":\"\xff\xfe\",\"message\":\"\0\"}", 28),
      "{\"message\":" + std::string(1 << 18, 'x') + "}",
      std::string(1 << 18, '\\'),
      "{\"t\":\"" + std::string(300, '\\') + "\"}",
  };
  for (const auto& in : inputs) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
  }
}

}  // namespace
}  // namespace quillmere::agents::activity

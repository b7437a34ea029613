#include <gtest/gtest.h>

#include "agents/sessions/wire.h"
#include "core/base/bytes.h"

namespace quillmere::agents::sessions {
namespace {

TEST(WireTest, ListPayloads) {
  EXPECT_EQ(EncodeAll({}, std::nullopt, std::nullopt, {}), R"({"sessions":[],"v":1})");
  Session s;
  s.found.pid = 42;
  s.found.start = 1700000000.75;
  s.found.tool = ClaudeCode;
  s.found.dir = "/home/ana/proj";
  s.state = "working";
  s.via = "activity";
  s.since = Time(std::chrono::milliseconds(1700000001234));
  s.title = "a/b <c> & d";
  s.answer = "direct";
  const std::string list = EncodeAll({s}, std::nullopt, std::nullopt, {});
  EXPECT_EQ(list,
            R"({"sessions":[{"answer":"direct","dir":"proj","front":false,"id":"42-1700000000","since":1700000001234,)"
            R"("state":"working","title":"a\/b <c> & d","tool":"claude-code","toolName":"Claude Code","via":"activity"}],"v":1})");
  EXPECT_TRUE(WithOpen(list, {s}, "42-1700000000").starts_with(R"({"open":{"id":"42-1700000000"},"sessions":[{)"));
  EXPECT_EQ(WithOpen(list, {s}, "9-9"), list);
}

TEST(WireTest, ResultsAndActions) {
  Result r;
  r.id = "1-2";
  r.op = "reply";
  EXPECT_EQ(r.Encode(), R"({"id":"1-2","ok":false,"op":"reply"})");
  r.typed = 0;
  r.how = "tmux";
  EXPECT_EQ(r.Encode(), R"({"how":"tmux","id":"1-2","ok":false,"op":"reply","typed":0})");
  const std::string text = R"({"id":"1-2","op":"answer","key":"2","asked":"q1","show":true,"label":7})";
  Do d = Do::Decode(base::AsBytes(text));
  EXPECT_EQ(d.op, "answer");
  EXPECT_EQ(d.key, "2");
  EXPECT_TRUE(d.show);
  EXPECT_EQ(d.label, "");
  EXPECT_EQ(Do::Decode(base::AsBytes(std::string_view("[1]"))).op, "");
  EXPECT_FALSE(WatchMsg::Decode(base::AsBytes(std::string_view("nope"))).on);
  EXPECT_EQ(WatchMsg::Decode(base::AsBytes(std::string_view(R"({"on":true,"open":"1-2"})"))).open, "1-2");
}

}  // namespace
}  // namespace quillmere::agents::sessions

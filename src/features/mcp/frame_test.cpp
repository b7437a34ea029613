/*
 * Tests the call limits, the short log forms, the checks ahead of a tool and the JSON form of
 * results. Time is passed in or read from a variable, so a minute passes without waiting and
 * logged durations are exact. Only tools run on a worker need a real wait, because their log line
 * is written after the answer.
 */
#include "features/mcp/frame.h"

#include <string>

#include <gtest/gtest.h>

#include "core/base/log_capture.h"
#include "features/mcp/answered_testing.h"

namespace quillmere::mcp {
namespace {

using Clock = Limiter::Clock;
using std::chrono::seconds;

TEST(LimiterTest, AllowsTheCallsOfAMinuteAndFewerSends) {
  Limiter limiter;
  const Clock::time_point t0{};
  // The calls are spread over 0 to 119 ms, so that later just one of them turns a minute old at a
  // time.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(limiter.Allow("list_apps", t0 + std::chrono::milliseconds(i))) << i;
  EXPECT_FALSE(limiter.Allow("list_apps", t0 + seconds(59)));
  // Once the oldest call is a minute old there is room for one more.
  EXPECT_TRUE(limiter.Allow("list_apps", t0 + seconds(60)));
  // At 60 s only the call made at 0 ms has dropped out; the next is 59.999 s old. The call just
  // allowed brought the count back to 120.
  EXPECT_FALSE(limiter.Allow("list_apps", t0 + seconds(60)));

  Limiter sends;
  // Alternates the two sending tools to show that they share one count of 30.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(sends.Allow(i % 2 ? "send_to_phone" : "notify_phone", t0)) << i;
  EXPECT_FALSE(sends.Allow("send_to_phone", t0));
  // The refused send is not among the 120: 90 more calls still fit.
  for (int i = 0; i < 90; ++i) ASSERT_TRUE(sends.Allow("get_deck_page", t0)) << i;
  EXPECT_FALSE(sends.Allow("get_deck_page", t0));
}

TEST(ShortFormsTest, FirstLineAndBrief) {
  EXPECT_EQ(FirstLine("one\ntwo", 100), "one");
  EXPECT_EQ(FirstLine(std::string(150, 'x'), 100), std::string(100, 'x') + "…");
  // Each of these letters takes two bytes in UTF-8, so a cut by bytes would give "ä" here.
  EXPECT_EQ(FirstLine("äöü", 2), "äö…");
  EXPECT_EQ(FirstLine("äöü", 3), "äöü");

  EXPECT_EQ(Brief(""), "");
  EXPECT_EQ(Brief("[1]"), "");
  EXPECT_EQ(Brief(R"({"position":2,"quiet":true})"), "");
  // The phone comes before the name although the input has them the other way round: the order is
  // Brief's own. The empty page is skipped.
  EXPECT_EQ(Brief(R"({"name":"Work","phone":"Pixel","page":"","files":["/a","/b"]})"),
            R"( (phone "Pixel", name "Work", 2 file(s)))");
  EXPECT_EQ(Brief(R"({"section":"line one\nline two"})"), R"( (section "line one"))");
}

TEST(AssistantTest, RefusesUnknownEarlyAndLimitedCallsAndLogsEachCall) {
  Clock::time_point now{};
  // The assistant reads this variable as its clock, and list_apps moves it on by 7 ms, which is
  // where the "7 ms" in the log comes from.
  Assistant a({.now = [&] { return now; }});
  a.Add("list_apps", AtOnce([&](std::string_view args) {
    now += std::chrono::milliseconds(7);
    return OK("Apps.", {{"args", std::string(args)}});
  }));
  // Run inline, so its log line is written before CallTool returns and needs no wait such as
  // list_apps does.
  a.Add("notify_phone", AtOnce([](std::string_view) { return Fail(std::string(150, 'e') + "\nmore"); }),
        Runs::kInline);
  base::LogCapture log;

  EXPECT_EQ(Called(a, "", "nope", "{}").Words(),
            "there's no tool \"nope\" here (this Quillmere may be older than the client's list)");
  EXPECT_EQ(Called(a, "Claude Code", "list_apps", "{}").Words(), "Quillmere is still starting: try again in a moment");
  a.Started();
  const Result ok = Called(a, "Claude Code", "list_apps", R"({"search":"mail"})");
  EXPECT_FALSE(ok.is_error);
  // Logged on its worker just after it answered.
  ASSERT_TRUE(log.WaitFor("mcp: Claude Code called list_apps: ok"));
  EXPECT_TRUE(Called(a, "", "notify_phone", R"({"phone":"Pixel"})").is_error);

  const auto lines = log.lines();
  // Four calls give four lines, as the refused ones are logged too.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "mcp: a client called nope: error: there's no tool \"nope\" here (this Quillmere may be older "
                      "than the client's list) (0 ms)");
  EXPECT_EQ(lines[2], "mcp: Claude Code called list_apps: ok (7 ms)");
  // The message of 150 letters is cut to 100 and its second line dropped, so the entry stays on
  // one line.
  EXPECT_EQ(lines[3], "mcp: a client called notify_phone (phone \"Pixel\"): error: " + std::string(100, 'e') +
                          "… (0 ms)");

  // Two calls have counted so far, as the unknown name and the early call never reached the
  // limiter; 118 more make 120. At 7 ms each the clock moves on by less than a second, so none
  // drops out.
  for (int i = 0; i < 118; ++i) Called(a, "", "list_apps", "{}");
  EXPECT_EQ(Called(a, "", "list_apps", "{}").Words(), "That's a lot of calls in a minute: wait a moment, then carry on");
}

TEST(ResultTest, OkWritesTheValueHtmlSafeInTheTextAndPlainBeside) {
  const Result r = OK("Sent.", {{"ok", true}, {"to", "A & B"}});
  EXPECT_EQ(r.Words(), "Sent.\n\n{\"ok\":true,\"to\":\"A \\u0026 B\"}");
  EXPECT_EQ((*r.structured)["to"], "A & B");
  // A success carries no isError member, while the failure below has isError and no
  // structuredContent.
  EXPECT_EQ(r.ToJson().dump(), R"({"content":[{"type":"text","text":"Sent.\n\n{\"ok\":true,\"to\":\"A \\u0026 B\"}"}],)"
                               R"("structuredContent":{"ok":true,"to":"A & B"}})");
  EXPECT_EQ(Fail("No.").ToJson().dump(), R"({"content":[{"type":"text","text":"No."}],"isError":true})");
  auto back = Result::FromJson(Fail("No.").ToJson());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->is_error);
  EXPECT_EQ(back->Words(), "No.");
}

}  // namespace
}  // namespace quillmere::mcp

#include "agents/guard/hook.h"

#include <gtest/gtest.h>

namespace quillmere::agents::guard {
namespace {

std::string Reason(const std::optional<std::string>& out) {
  if (!out) return "<nothing>";
  auto j = base::ParseJson(*out);
  if (!j) return "<bad>";
  const auto& d = (*j)["hookSpecificOutput"];
  return d["permissionDecision"].get<std::string>() + ": " + d["permissionDecisionReason"].get<std::string>();
}

TEST(Output, FollowsTheAnswerAndTheFallback) {
  Settings deny;
  Settings computer;
  computer.fallback = "computer";
  Settings one;
  one.timeout = 1;
  const std::string stop = "deny: The user stopped this session from their phone (Quillmere). Stop here.";
  const std::string cant =
      "deny: Quillmere couldn't ask the user's phone, so this wasn't run (Quillmere safety guard). Don't run it or "
      "work around it: carry on without it, or stop and explain what you need.";
  const std::string here = "ask: No answer came from the user's phone (Quillmere safety guard), so it's asked here.";
  struct Case {
    std::string agent;
    Answer answer;
    const Settings* settings;
    std::string want;
  } cases[] = {
      {"claude-code", {"fallback", "off"}, &deny, "<nothing>"},
      {"claude-code", {"allow", "off"}, &deny, "<nothing>"},
      {"claude-code", {"deny", "stopped"}, &computer, stop},
      {"claude-code", {"deny", "phone"}, &deny,
       "deny: The user said no to this from their phone (Quillmere safety guard). Don't run it or work around it: "
       "carry on without it, or stop and explain what you need."},
      {"claude-code", {"allow", "always"}, &deny,
       "allow: Allowed for good in this project from the user's phone (Quillmere safety guard)."},
      {"claude-code", {"allow", "background"}, &deny,
       "allow: This project's background runs are allowed from the user's phone (Quillmere safety guard)."},
      {"claude-code", {"allow", "phone"}, &deny, "allow: Allowed from the user's phone (Quillmere safety guard)."},
      {"claude-code", {"fallback", "nobody"}, &deny, cant},
      {"claude-code", {"fallback", "gone"}, &deny, cant},
      {"claude-code", {"fallback", "timeout"}, &one,
       "deny: No answer came from the user's phone in 1 minute, so this wasn't run (Quillmere safety guard). Don't "
       "run it or work around it: carry on without it, or stop and explain what you need."},
      {"claude-code", {"fallback", "timeout"}, &deny,
       "deny: No answer came from the user's phone in 10 minutes, so this wasn't run (Quillmere safety guard). "
       "Don't run it or work around it: carry on without it, or stop and explain what you need."},
      {"claude-code", {"fallback", "gone"}, &computer, here},
      // Codex has no "ask" from a hook: nothing is printed and Codex asks as it would.
      {"codex", {"fallback", "gone"}, &computer, "<nothing>"},
      {"codex", {"fallback", "timeout"}, &computer, "<nothing>"},
      {"codex", {"fallback", "nobody"}, &deny, cant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.answer.decision + "/" + c.answer.why);
    EXPECT_EQ(Reason(Output(c.agent, c.answer, "{\"command\":\"x\"}", *c.settings)), c.want);
  }
}

TEST(AllowOutput, EchoesCodexInputOnlyWhenItIsAPlainObject) {
  EXPECT_FALSE(AllowOutput("codex", "{}", "r"));
  EXPECT_FALSE(AllowOutput("codex", "[1]", "r"));
  EXPECT_FALSE(AllowOutput("codex", "{\"command\": [\"ls\"]}", "r"));
  EXPECT_EQ(AllowOutput("codex", "{\"command\": \"a && b <c>\"}", "x & y"),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"allow\","
            "\"permissionDecisionReason\":\"x & y\",\"updatedInput\":{\"command\":\"a && b <c>\"}}}");
  EXPECT_EQ(AllowOutput("claude-code", "[]", "r"),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"allow\","
            "\"permissionDecisionReason\":\"r\"}}");
  auto [out, err] = UncheckedOutput("codex");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Quillmere\u2019s safety guard couldn\u2019t check this step, so it\u2019s asked here.\n");
  EXPECT_EQ(UncheckedOutput("claude-code").second, "");
}

TEST(CommandOf, TakesTheCommandOfEachToolShape) {
  struct Case {
    std::string tool, input, want;
  } cases[] = {
      {"Bash", "{\"command\": [\"git\", \"status\"]}", "git status"},
      {"Bash", "{\"command\": null, \"cmd\": \"x\"}", ""},
      {"exec_command", "{\"cmd\": \"ls -l\"}", "ls -l"},
      {"apply_patch", "{\"input\": 3, \"patch\": \"*** Begin\"}", "*** Begin"},
      {"mcp__fs__write", "{\"b\": 1, \"a\": \"<x>\"}", "mcp__fs__write {\"a\":\"<x>\",\"b\":1}"},
      {"mcp__fs__write", "not json", "mcp__fs__write {}"},
      {"Read", "{\"file_path\": \"/a\"}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandOf(c.tool, c.input), c.want) << c.input;
  std::string huge = "{\"command\": \"" + std::string(70000, 'a') + "\"}";
  EXPECT_EQ(CommandOf("Bash", huge).size(), 65536u);
}

TEST(Shown, TrimsMasksAndCuts) {
  EXPECT_EQ(Shown(" \n\t "), "");
  EXPECT_EQ(Shown(std::string(2000, 'a')), std::string(2000, 'a'));
  EXPECT_EQ(Shown(std::string(2500, 'a')), std::string(1999, 'a') + "\u2026");
  EXPECT_EQ(Shown("  ls  "), "ls");
  EXPECT_EQ(Shown("curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789'").find("abcdefghijklmnop"),
            std::string::npos);
}

TEST(Ask, LinesRoundTripAndBadOnesAreRefused) {
  Ask a;
  a.command = "rm -rf build";
  a.dir = "/p";
  a.guard.risk = "delete";
  a.guard.folder = true;
  a.guard.files = 0;
  a.pid = 42;
  a.start = 1700000000.75;
  a.tool = "claude-code";
  a.use = "toolu_1";
  EXPECT_EQ(a.Encode(),
            "{\"command\":\"rm -rf build\",\"dir\":\"/p\",\"guard\":{\"files\":0,\"folder\":true,\"risk\":\"delete\"},"
            "\"pid\":42,\"start\":1700000000.75,\"tool\":\"claude-code\",\"use\":\"toolu_1\",\"v\":1}");
  EXPECT_EQ(a.Session(), "42-1700000000");
  auto back = Ask::Decode(a.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->guard.files, 0);
  EXPECT_EQ(back->Session(), "42-1700000000");
  for (const char* bad : {"[]", "{\"pid\": \"1\"}", "{\"guard\": 1}", "{\"pid\": 1.5}", "nope"})
    EXPECT_FALSE(Ask::Decode(bad)) << bad;
  EXPECT_EQ(Hex16("abc"), "ba7816bf8f01cfea");
}

}  // namespace
}  // namespace quillmere::agents::guard

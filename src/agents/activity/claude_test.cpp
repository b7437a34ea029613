/*
 * Runs Claude transcript fixtures through ClaudeLines and compares the Log they leave with
 * expected JSON, then checks the free helper functions on literal inputs. Each fixture row names
 * just the keys it cares about, so a key left out of the wanted JSON says nothing about that part
 * of the log. The second test drives one Log by hand because the order matters there: lines first,
 * then Finished, Reset and HistoryLine.
 */
#include "agents/activity/claude.h"

#include <gtest/gtest.h>

#include "agents/activity/log_dump_for_tests.h"

namespace quillmere::agents::activity {
namespace {

// Paths under this directory come out relative to it, so /home/u/proj/x.go is expected as x.go.
const std::string kDir = "/home/u/proj";

// A use that got its result leaves running but stays in actions: in the tools case t1 and t2 are
// gone from running, and the failure of t1 also shows in its tests entry.
TEST(Claude, TranscriptLinesInEntriesOut) {
  struct Case {
    std::string fixture;
    std::string want;  // the keys of the log's state that the case is about
  } cases[] = {
      {"claude_prefilter.jsonl", R"({"first":1740823201250,"newest":1740823201250,"actions":[],"running":[]})"},
      {"claude_tools.jsonl",
       R"({"actions":[
           {"at":1740823200000,"failed":true,"kind":"run","what":"npm test","id":"t1"},
           {"at":1740823200000,"kind":"read","what":"src/app.ts","id":"t2"},
           {"at":1740823200000,"kind":"edit","what":"src/app.ts","id":"t3"},
           {"at":1740823200000,"kind":"search","what":"api_key=\u2022\u2022\u2022 next","id":"t4"},
           {"at":1740823200000,"kind":"helper","what":"Explore the parser","id":"t5"},
           {"at":1740823200000,"kind":"search","what":"docs","id":"t6"},
           {"at":1740823200000,"kind":"edit","what":"n.ipynb","id":"t7"}],
          "running":["t3","t4","t5","t6","t7"],
          "files":["src/app.ts","n.ipynb"],
          "tests":[{"id":"t1","what":"npm test","done":true,"failed":true}],
          "first":1740823200000,"newest":1740823205000})"},
      {"claude_turns.jsonl",
       R"({"words":"All green now.","ended":"All green now.","running":["t1"],
           "tests":[{"id":"t1","what":"go test","done":false,"failed":false}]})"},
      {"claude_newturn.jsonl", R"({"words":"","ended":null,"running":[],"tests":[],"actions":[
           {"at":1740823200000,"kind":"run","what":"npm test","id":"t1"}]})"},
      {"claude_stops.jsonl", R"({"words":"Second.","ended":null,"running":[]})"},
      {"claude_usage.jsonl", R"({"used":3127,"size":0})"},
      {"claude_usage_decimal.jsonl", R"({"used":110})"},
      {"claude_mcp.jsonl", R"({"actions":[{"at":0,"kind":"tool","what":"github: create_issue","id":"m1"},
           {"at":0,"kind":"tool","what":"figma","id":"m2"},{"at":0,"kind":"tool","what":"Frobnicate","id":"m3"}],
           "asks":[{"doing":{"kind":"tool","what":"github: create_issue"},"kind":"permission"},
                   {"doing":{"kind":"tool","what":"figma"},"kind":"permission"},
                   {"doing":{"kind":"tool","what":"Frobnicate"},"kind":"permission"}]})"},
      {"claude_questions.jsonl",
       R"({"asks":[{"kind":"question","text":"Which db?\n\npassword=\u2022\u2022\u2022 ok?"},
           {"kind":"question","multi":false,"options":[{"detail":"one","label":"1"},{"label":"2"},{"label":"3"},
           {"label":"4"},{"label":"5"},{"label":"6"},{"label":"7"},{"label":"8"},{"label":"9"}],"text":"Pick"}]})"},
      {"claude_todos.jsonl",
       R"({"plan":[{"state":"done","text":"Read code"},{"state":"working","text":"Write token=\u2022\u2022\u2022"},
           {"state":"pending","text":"Ship"}]})"},
      {"claude_todos_empty.jsonl", R"({"plan":[]})"},
      {"claude_web.jsonl", R"({"actions":[{"at":0,"kind":"web","what":"docs.example.com","id":"w1"},
           {"at":0,"kind":"web","id":"w2"},{"at":0,"kind":"web","what":"how to rotate secret=\u2022\u2022\u2022 keys","id":"w3"}]})"},
      {"claude_meta.jsonl",
       R"({"title":"Fix the login page where password=\u2022\u2022\u2022 is shown and then keep going for a long lo",
           "files":["b.go","a.go","z.go","c.go"],"first":0})"},
      {"claude_plan.jsonl", R"({"actions":[{"at":0,"kind":"plan","id":"x1"}],
           "asks":[{"kind":"plan","text":"1. Set API_KEY=\u2022\u2022\u2022\n2. Deploy"}]})"},
      {"claude_bad.jsonl", R"({"actions":[],"running":[],"words":"caf\ufffd ok","ended":"caf\ufffd ok"})"},
  };
  for (const auto& c : cases) ExpectFixtureLog<ClaudeLines>(kDir, c.fixture, c.want);
}

// Both fixtures go into the same log, so that the reset has entries, files and a context figure to
// clear.
TEST(Claude, ResetFinishedAndHistoryLines) {
  Log log(kDir);
  ClaudeLines lines(&log);
  for (const auto& l : FixtureLines("claude_tools.jsonl")) lines.Line(l);
  for (const auto& l : FixtureLines("claude_usage.jsonl")) lines.Line(l);
  // The tools fixture leaves five uses running, t3 to t7, so ending t3 must leave four.
  lines.Finished("t3");
  EXPECT_EQ(log.running.size(), 4u);
  lines.Reset();
  // A reset drops the entries, the files and the context use, but the outcome of the finished test
  // t1 outlives it.
  ExpectLog(log, R"({"actions":[],"running":[],"files":[],"used":0,"tests":[{"id":"t1","what":"npm test","done":true,"failed":true}]})",
            "reset");
  // This goes straight to the metadata handling without passing through Line. The files were just
  // cleared, so x.go can only come from here.
  lines.HistoryLine(R"({"type":"file-history-delta","trackingPath":"/home/u/proj/x.go"})");
  EXPECT_EQ(log.files, (std::vector<std::string>{"x.go"}));
}

TEST(Claude, Helpers) {
  struct Case {
    std::string in, want;
  } names[] = {{"mcp__srv__do_it", "srv: do_it"}, {"mcp__srv", "srv"}, {"mcp__a__b__c", "a: b__c"}, {"Bash", "Bash"}};
  // Only the first double underscore after the prefix parts server from tool, so mcp__a__b__c
  // keeps b__c whole. Without a second part the server stands alone.
  for (const auto& c : names) EXPECT_EQ(ToolName(c.in), c.want);

  struct HostCase {
    std::string url, want;
  } hosts[] = {{"https://example.com:8080/x", "example.com"}, {"http://[::1]:80/", "::1"},
               {"https://u@h.io", "h.io"},                    {"example.com/x", ""},
               {"not a url", ""},                             {"http://h:port/", ""},
               {"mailto:x@y", ""}};
  // User, port and IPv6 brackets are taken off. A text without a scheme, a port that is no number,
  // or a mailto address gives an empty host.
  for (const auto& c : hosts) EXPECT_EQ(HostOf(c.url), c.want) << c.url;

  // Lines holding only spaces, tabs or a carriage return are passed over, and the line found is
  // trimmed.
  EXPECT_EQ(FirstLine("\n \t \r\n  Heading line  \nsecond"), "Heading line");
  // U+2028 ends a line just as a newline does.
  EXPECT_EQ(FirstLine("a\u2028b"), "a");
  EXPECT_EQ(FirstLine(" \n\t"), "");
  EXPECT_EQ(FirstLine("token=abc"), "token=\u2022\u2022\u2022");
  // Where FirstLine stops at a break, CutLine turns it into a space and goes on.
  EXPECT_EQ(CutLine("a\nb", 60), "a b");
  // The fraction is kept: 1740823201 seconds and 250 milliseconds.
  EXPECT_EQ(LineTime("2025-03-01T10:00:01.250Z"), 1740823201250);
  EXPECT_EQ(LineTime("2025-03-01"), 0);
  EXPECT_EQ(LineTime(""), 0);
  EXPECT_EQ(LeadingType(R"({"type":"user","x":1})").value_or("?"), "user");
  // Only a type key at the very start counts, which lets a caller sort lines without decoding
  // them.
  EXPECT_FALSE(LeadingType(R"({"x":1,"type":"user"})").has_value());
  EXPECT_FALSE(LeadingType(R"({"type":")").has_value());
  // A type of 70 characters is refused even though the JSON is well formed.
  EXPECT_FALSE(LeadingType("{\"type\":\"" + std::string(70, 'a') + "\"}").has_value());
}

}  // namespace
}  // namespace quillmere::agents::activity

/*
 * Checks the Codex parser the way the Claude tests do: fixtures in, expected log state out, with
 * only the named keys compared. Separate tests cover what a fixture table cannot state, namely
 * random ids, which part of the log a reset keeps, and the helpers Script and PatchFiles on
 * literal input.
 */
#include "agents/activity/codex.h"

#include <gtest/gtest.h>

#include "agents/activity/log_dump_for_tests.h"
#include "agents/activity/summary.h"

namespace quillmere::agents::activity {
namespace {

const std::string kDir = "/home/u/proj";

// In the completed case the failed run i1 gets no tests row of its own: it settles the test that
// c1 started, which then reads done and failed. The later run i2 finds none open and gets its own
// row.
TEST(Codex, RolloutLinesInEntriesOut) {
  struct Case {
    std::string fixture;
    std::string want;
  } cases[] = {
      {"codex_meta.jsonl", R"({"first":1740823200000,"newest":1740823202000,"actions":[],"running":[]})"},
      {"codex_shell.jsonl",
       R"({"actions":[{"at":1740823201000,"kind":"run","what":"cargo test","id":"c1"},
           {"at":1740823202000,"kind":"run","what":"go build","id":"c2"},
           {"at":1740823203000,"kind":"run","what":"npm test","id":"c3"},
           {"at":1740823204000,"kind":"run",)" +
           // C:\Windows\System32\cmd.exe is a path where backslashes part paths.
           std::string(BackslashPaths() ? R"("what":"cmd.exe",)" : "") + R"("id":"c4"},
           {"at":1740823206000,"kind":"run","id":"c5"}],
           "running":["c1","c3","c4","c5"],
           "tests":[{"id":"c1","what":"cargo test","done":false,"failed":false},
                    {"id":"c3","what":"npm test","done":false,"failed":false}]})"},
      {"codex_patch.jsonl",
       R"({"actions":[{"at":1740823200000,"kind":"edit","what":"docs/new.md","id":"p1"},
           {"at":1740823202000,"kind":"tool","what":"figma: get_file","id":"m1"},
           {"at":1740823203000,"kind":"web","id":"ws1"}],
           "running":["m1"],"files":["docs/new.md","src/main.rs"]})"},
      {"codex_plan.jsonl",
       R"({"plan":[{"state":"done","text":"Read"},{"state":"working","text":"Fix secret=\u2022\u2022\u2022"},
           {"state":"pending","text":"Ship"}],
           "actions":[{"at":1740823200000,"kind":"plan","id":"u1"},
           {"at":1740823201000,"kind":"helper","what":"Review token=\u2022\u2022\u2022 usage","id":"h1"},
           {"at":1740823202000,"kind":"tool","what":"view_image","id":"v1"}],
           "running":["h1","v1"]})"},
      {"codex_plan_empty.jsonl", R"({"plan":[],"actions":[{"at":1740823200000,"kind":"plan","id":"u1"},
           {"at":1740823201000,"kind":"plan","id":"u2"}],"running":[]})"},
      {"codex_questions.jsonl",
       R"({"running":["q1","q2"],
           "asks":[{"kind":"question","multi":false,"options":[{"label":"main"},{"detail":"the dev one","label":"dev"}],
                    "text":"Which branch?"},
                   {"kind":"question","text":"First?\n\nThird?"}]})"},
      {"codex_events.jsonl", R"({"used":1500,"size":272000,"words":"Working on it","running":[]})"},
      {"codex_abort.jsonl", R"({"words":"Final words","running":[]})"},
      {"codex_completed.jsonl",
       R"({"actions":[{"at":1740823200000,"kind":"run","what":"npm test","id":"c1"},
           {"at":1740823205000,"failed":true,"kind":"run","what":"npm test","id":"i1"},
           {"at":1740823210000,"kind":"run","what":"npm test","id":"i2"},
           {"at":1740823211000,"kind":"edit","what":"a.rs","id":"i3"},
           {"at":1740823212000,"kind":"tool","what":"github: list_prs","id":"i4"},
           {"at":1740823213000,"kind":"web","what":"rotate password=\u2022\u2022\u2022","id":"i5"},
           {"at":1740823215000,"kind":"tool","what":"slack","id":"i7"}],
           "files":["a.rs","b.rs"],
           "tests":[{"id":"c1","what":"npm test","done":true,"failed":true},
                    {"id":"i2","what":"npm test","done":true,"failed":false}]})"},
  };
  // The wanted text for c4 depends on the host, because only where backslashes part paths is
  // cmd.exe the last component.
  for (const auto& c : cases) ExpectFixtureLog<CodexLines>(kDir, c.fixture, c.want);
}

TEST(Codex, CompletedItemWithoutIDGetsAFreshOne) {
  Log log(kDir);
  CodexLines lines(&log);
  // The same line is sent twice, so any difference between the two actions must come from the
  // generated id. It has no timestamp and no exit code either.
  lines.Line(R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"CommandExecution","command":"ls"}}})");
  lines.Line(R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"CommandExecution","command":"ls"}}})");
  // An assertion that stops the test, because the lines below index both actions.
  ASSERT_EQ(log.actions.size(), 2u);
  // Sixteen random bytes written as two hexadecimal digits each.
  EXPECT_EQ(log.actions[0].id.size(), 32u);
  EXPECT_EQ(log.actions[0].id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(log.actions[0].id, log.actions[1].id);
  // A missing exit code is not a failure.
  EXPECT_FALSE(log.actions[0].failed);
}

// The events fixture comes first to set used and size, and the shell fixture then adds the running
// calls that Finished and Reset act on.
TEST(Codex, ResetKeepsContextAndFinishedDrops) {
  Log log(kDir);
  CodexLines lines(&log);
  for (const auto& l : FixtureLines("codex_events.jsonl")) lines.Line(l);
  for (const auto& l : FixtureLines("codex_shell.jsonl")) lines.Line(l);
  lines.Finished("c1");
  // The shell fixture leaves c1, c3, c4 and c5 running; dropping c1 leaves three.
  EXPECT_EQ(log.running.size(), 3u);
  lines.Reset();
  // Unlike the Claude reset, which returns the context use to 0, this one must bring back 1500 and
  // 272000.
  ExpectLog(log, R"({"used":1500,"size":272000,"actions":[],"running":[]})", "reset");
}

TEST(Codex, Helpers) {
  struct Case {
    std::string raw, want;
  } scripts[] = {
      {R"("echo hi")", "echo hi"},
      {R"([])", ""},
      {R"(["bash","-lc","make"])", "make"},
      {R"(["pwsh","-Command","Get-Item x"])", "Get-Item x"},
      {R"(["bash","-x","make"])", "bash -x make"},
      {R"(["bash","-lc"])", "bash -lc"},
      {R"(["git",3])", ""},
      {R"(42)", ""},
  };
  // Only a known shell followed by a script flag is unwrapped. With -x, or with nothing after -lc,
  // the words are joined, and a number or a list holding one gives an empty text.
  for (const auto& c : scripts) {
    const auto j = base::ParseJson(c.raw);
    // Stops the test before an empty result would be dereferenced in the next line.
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(Script(&*j), c.want) << c.raw;
  }
  // Callers pass on the null pointer they get for an absent member, so it must be accepted.
  EXPECT_EQ(Script(nullptr), "");
  // One patch covers a CRLF ending, a tab after the head and U+2028 as a break. The file a is
  // listed twice, in patch order, and the move target is not listed.
  EXPECT_EQ(PatchFiles("*** Add File: a\r\n*** Delete File: \tb \u2028*** Update File: a\n*** Move to: c"),
            (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace
}  // namespace quillmere::agents::activity

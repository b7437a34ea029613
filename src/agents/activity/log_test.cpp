/*
 * Checks the log by driving it the way a transcript reader would: starting and finishing tool
 * uses, noting times and files, then looking at its lists or at the JSON made from them. The cases
 * concentrate on the limits and ties: the 21st action, repeated ids, equal times, an eleventh test
 * command and what a reset leaves in place. The last case covers the page records, above all which
 * keys are left out.
 */
#include "agents/activity/log.h"

#include <gtest/gtest.h>

#include "core/base/json.h"

namespace quillmere::agents::activity {
namespace {

// The id stays empty because Start fills it in; tests that call NoteTest directly set their own
// where it matters.
Action A(std::string kind, std::string what = "", int64_t at = 1) { return Action{at, false, std::move(kind), std::move(what), ""}; }

// Comparing the written text also catches a wrong key order and keys that should have been left
// out.
std::string J(const base::Json& j) { return base::WriteJson(j, base::kJsonPhone); }

TEST(Log, ActionsKeepTheNewest20) {
  Log log;
  for (int i = 1; i <= 21; ++i) log.Add(A("read", std::to_string(i)));
  ASSERT_EQ(log.actions.size(), 20u);
  // 21 were added and 20 are kept, so "1" is the one dropped.
  EXPECT_EQ(log.actions.front().what, "2");
  EXPECT_EQ(log.actions.back().what, "21");
}

TEST(Log, StartFinishAndAsks) {
  Log log;
  log.Start("t1", std::nullopt, A("run", "make", 5));
  // The same id again: the running entry is replaced and takes the time 6, while the action list
  // grows to two.
  log.Start("t1", std::nullopt, A("run", "make", 6));
  ASSERT_EQ(log.running.size(), 1u);
  EXPECT_EQ(log.running[0].action.at, 6);
  EXPECT_EQ(log.actions.size(), 2u);
  EXPECT_EQ(J(ToJson(log.running[0].ask)), R"({"doing":{"kind":"run","what":"make"},"kind":"permission"})");

  log.Finish("t1", true);
  EXPECT_TRUE(log.running.empty());
  // Both actions have the id "t1"; Finish marks only the newer one.
  EXPECT_FALSE(log.actions[0].failed);
  EXPECT_TRUE(log.actions[1].failed);

  // Not running: only the actions and test runs with the id change.
  log.Finish("t9", true);
  EXPECT_EQ(log.actions.size(), 2u);

  // Started in the reverse order of their ids, so that "a1+b2" below can only come from sorting.
  // Both have the time 7, which sets up the tie checked further down.
  log.Start("b2", std::nullopt, A("edit", "x.go", 7));
  log.Start("a1", std::nullopt, A("read", "y.go", 7));
  log.Start("h", std::nullopt, A("helper", "explore", 9));
  const auto uses = log.Waiting("");
  // Three tools run, but the helper is left out of what the session waits on.
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(J(ToJson(*log.Asking(uses))), R"({"id":"a1+b2","kind":"permission","several":true})");
  // A single use keeps its full ask, including doing; several uses are reduced to the joined id
  // and the several flag.
  EXPECT_EQ(J(ToJson(*log.Asking({uses[1]}))),
            R"({"doing":{"kind":"read","what":"y.go"},"id":"a1","kind":"permission"})");
  EXPECT_FALSE(log.Asking({}).has_value());
  auto from = log.Waiting("task one");
  EXPECT_EQ(log.Asking({from[0]})->from, "task one");

  // The newest running entry: greatest time, the earliest among equals.
  EXPECT_EQ(log.NewestRunning()->action.id, "h");
  log.Drop("h");
  EXPECT_EQ(log.NewestRunning()->action.id, "b2");
  EXPECT_EQ(J(ToJson(log.DoingNow())), R"({"kind":"edit","since":7,"what":"x.go"})");
  // With nothing running, DoingNow falls back to "think" since the newest time seen, here 42.
  log.EndTurn();
  log.Saw(42);
  EXPECT_EQ(J(ToJson(log.DoingNow())), R"({"kind":"think","since":42})");
}

TEST(Log, TestRunsAndResults) {
  Log log;
  log.Start("t1", std::nullopt, A("run", "npm test"));
  log.Finish("t1", true);
  auto r = log.Results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(J(ToJson(r[0])), R"({"ok":false,"runs":1,"what":"npm test"})");
  // A second run of the same command passes: there is still one result, now with two runs and the
  // outcome of the last.
  log.Start("t2", std::nullopt, A("run", "npm test"));
  log.Finish("t2", false);
  r = log.Results();
  EXPECT_EQ(J(ToJson(r[0])), R"({"ok":true,"runs":2,"what":"npm test"})");

  // A finished run closes the newest open run of the same command, or is new.
  log.Start("t3", std::nullopt, A("run", "go test"));
  Action done = A("run", "go test");
  done.failed = true;
  // This id differs from "t3", so the open run can only be found by its command.
  done.id = "c9";
  log.NoteTest(done, true);
  ASSERT_EQ(log.tests.size(), 3u);
  EXPECT_TRUE(log.tests[2].done);
  EXPECT_TRUE(log.tests[2].failed);
  // The run from "t3" is closed by now, so the same call adds a fourth entry.
  log.NoteTest(done, true);
  EXPECT_EQ(log.tests.size(), 4u);
  // Not test commands.
  log.Start("t4", std::nullopt, A("run", "make"));
  // The text is a test command but the kind is not "run", so nothing is recorded.
  log.NoteTest(A("read", "npm test"), true);
  EXPECT_EQ(log.tests.size(), 4u);

  // An unfinished run counts as not failed; an eleventh command is left out.
  Log many;
  // Eleven different test commands; "pytest" is the eleventh, so "vitest" ends the ten results.
  const char* cmds[] = {"npm test",   "pnpm test", "yarn test", "bun test", "go test", "cargo test",
                        "swift test", "dotnet test", "jest",    "vitest",   "pytest"};
  for (const char* c : cmds) many.Start(c, std::nullopt, A("run", c));
  r = many.Results();
  ASSERT_EQ(r.size(), 10u);
  EXPECT_TRUE(r[0].ok);
  EXPECT_EQ(r[9].what, "vitest");

  log.NewTurn();
  EXPECT_TRUE(log.tests.empty());
}

TEST(Log, ResetKeepsTitleTimesWordsAndTests) {
  Log log("/p");
  log.Start("t1", std::nullopt, A("run", "npm test"));
  log.Changed("/p/a.go");
  log.used = 5;
  log.size = 9;
  log.plan.push_back({"done", "x"});
  log.title = "T";
  log.Saw(10);
  // Neither call may move the span: 5 is older than newest and first is already set, and 0 is not
  // a valid time.
  log.Saw(5);
  log.Saw(0);
  log.words = "w";
  log.ended = "e";
  log.Reset();
  EXPECT_TRUE(log.actions.empty() && log.running.empty() && log.files.empty() && log.plan.empty());
  EXPECT_EQ(log.used, 0);
  EXPECT_EQ(log.size, 0);
  EXPECT_FALSE(log.ended.has_value());
  EXPECT_EQ(log.title, "T");
  EXPECT_EQ(log.first, 10);
  EXPECT_EQ(log.newest, 10);
  EXPECT_EQ(log.words, "w");
  EXPECT_EQ(log.tests.size(), 1u);
  EXPECT_EQ(log.dir, "/p");
  // The file was listed before the reset; that it is listed again shows the set of known names was
  // emptied too.
  log.Changed("/p/a.go");
  EXPECT_EQ(log.files, (std::vector<std::string>{"a.go"}));
}

TEST(Log, FileNames) {
  // Some rows show what stays: "token=abc" is kept because names go through fewer rules than other
  // text, while 40 mixed letters and digits are masked. In the last row "/end.txt" takes 8 of the
  // 120 characters, leaving 112 of the d's.
  struct Case {
    std::string path, dir, want;
  } cases[] = {
      {"", "/p", ""},
      {"/home/u/proj/src/a.go", "/home/u/proj", "src/a.go"},
      {"/home/u/proj/src/a.go", "/home/u/proj/", "src/a.go"},
      {"/home/u/proj", "/home/u/proj", "proj"},
      {"/home/u/Proj/a.go", "/home/u/proj", "a.go"},
      {"/home/u/projx/a.go", "/home/u/proj", "a.go"},
      {"/etc/hosts", "", "hosts"},
      {"C:\\Users\\u\\proj\\main.c", "C:\\Users\\u\\proj", "main.c"},
      {"C:\\other\\main.c", "C:\\Users\\u\\proj", "main.c"},
      {"src\\b.go", "/p", "src/b.go"},
      {"rel/x.txt", "/p", "rel/x.txt"},
      {"/p/token=abc/k.txt", "/p", "token=abc/k.txt"},
      {"/p/da39a3ee5e6b4b0d3255bfef95601890afd80709.txt", "/p", "\u2022\u2022\u2022.txt"},
      {"/p/" + std::string(200, 'd') + "/end.txt", "/p", std::string(112, 'd') + "/end.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileName(c.path, c.dir), c.want) << c.path;
}

TEST(Log, ChangedFiles) {
  Log log("/p");
  // An empty path gives an empty name and is not listed. The next two paths name the same file,
  // one absolute and one relative to "/p".
  log.Changed("");
  log.Changed("/p/a");
  log.Changed("a");
  log.Changed("/q/b");
  EXPECT_EQ(log.files, (std::vector<std::string>{"a", "b"}));
}

TEST(Log, PageJson) {
  Page p;
  p.id = "s1";
  EXPECT_EQ(J(ToJson(p)), R"({"id":"s1"})");
  // The id "t1" must not show up in the JSON; neither must the false failed flag and empty what of
  // the next action.
  p.actions.push_back({3, true, "run", "npm test", "t1"});
  p.actions.push_back({4, false, "think", "", "t2"});
  Ask ask;
  ask.kind = "question";
  // False and 0 are still written for multi and highlighted, since these are left out only when
  // they hold no value.
  ask.multi = false;
  ask.options.push_back({"", "A"});
  ask.options.push_back({"d", "B"});
  ask.text = "Which?";
  ask.highlighted = 0;
  ask.choices.push_back({"1", "Yes", false});
  p.ask = ask;
  p.files = {"a.go"};
  p.plan.push_back({"working", "step"});
  EXPECT_EQ(J(ToJson(p)),
            R"({"actions":[{"at":3,"failed":true,"kind":"run","what":"npm test"},{"at":4,"kind":"think"}],)"
            R"("ask":{"choices":[{"key":"1","label":"Yes"}],"highlighted":0,"kind":"question","multi":false,)"
            R"("options":[{"label":"A"},{"detail":"d","label":"B"}],"text":"Which?"},"files":["a.go"],"id":"s1",)"
            R"("plan":[{"state":"working","text":"step"}]})");
  // A size of 0 drops its key, while used is written in either case.
  EXPECT_EQ(J(ToJson(Context{0, 12})), R"({"used":12})");
  EXPECT_EQ(J(ToJson(Context{200, 12})), R"({"size":200,"used":12})");
}

}  // namespace
}  // namespace quillmere::agents::activity

#include "agents/activity/watcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "agents/activity/redact.h"
#include "core/base/clock.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::activity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::TempDir;

void Write(const fs::path& p, std::string_view text, bool append = false) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void Touch(const fs::path& p, base::Time t) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)));
}

base::Time Now() { return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()); }

std::string Prompt(std::string_view text) {
  return std::string(R"({"type":"user","timestamp":"2025-03-01T10:00:00Z","message":{"role":"user","content":")") +
         std::string(text) + "\"}}\n";
}
std::string Said(std::string_view text) {
  return std::string(R"({"type":"assistant","timestamp":"2025-03-01T10:00:02Z","message":{"content":[{"type":"text","text":")") +
         std::string(text) + R"("}],"stop_reason":"end_turn","usage":{"input_tokens":250000}}})" + "\n";
}
std::string Runs(std::string_view id, std::string_view command) {
  return std::string(R"({"type":"assistant","timestamp":"2025-03-01T10:00:01Z","message":{"content":[{"type":"tool_use","id":")") +
         std::string(id) + R"(","name":"Bash","input":{"command":")" + std::string(command) +
         R"("}}],"stop_reason":"tool_use"}})" + "\n";
}
std::string Result(std::string_view id, bool failed) {
  return std::string(R"({"type":"user","timestamp":"2025-03-01T10:00:01Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")") +
         std::string(id) + R"(","is_error":)" + (failed ? "true" : "false") + R"(,"content":"x"}]}})" + "\n";
}

class WatcherTest : public ::testing::Test {
 protected:
  fs::path Claude() { return dir_.path() / "claude"; }
  fs::path Codex() { return dir_.path() / "codex"; }
  fs::path Project(std::string_view folder) { return Claude() / "projects" / base::PathFromText(ProjectFolder(folder)); }

  Target ClaudeTarget(std::string id, std::string session, std::string folder) {
    Target t;
    t.id = std::move(id);
    t.tool = "claude-code";
    t.session_id = std::move(session);
    t.dir = std::move(folder);
    t.started = Now() - 60s;
    return t;
  }

  TempDir dir_;
};

TEST(ProjectFolder, NamesAndSessionIds) {
  EXPECT_EQ(ProjectFolder("C:\\work\\my app"), "C--work-my-app");
  EXPECT_EQ(ProjectFolder("/home/u/caf\xc3\xa9/\xf0\x9f\x98\x80"), "-home-u-caf----");
  EXPECT_EQ(ProjectFolder("a\xff"), "a-");
  EXPECT_TRUE(SessionID("0b7a-c_D9"));
  EXPECT_FALSE(SessionID(""));
  EXPECT_FALSE(SessionID("../etc"));
  EXPECT_FALSE(SessionID("a b"));
}

TEST_F(WatcherTest, FindsClaudeTranscriptsByHookPathAndSessionId) {
  Write(Project("/src/api") / "s1.jsonl", Prompt("hi"));
  Write(Claude() / "projects" / "-elsewhere" / "s2.jsonl", Prompt("hi"));
  Write(dir_.path() / "outside" / "s1.jsonl", Prompt("hi"));
  Write(Project("/src/api") / "notes.txt", "x");
  Watcher w(base::PathText(Claude()), "");
  struct Case {
    const char* name;
    std::string transcript, session, folder;
    std::string want;
  } cases[] = {
      {"by id in the folder's project", "", "s1", "/src/api", base::PathText(Project("/src/api") / "s1.jsonl")},
      {"by id in another project", "", "s2", "/src/api", base::PathText(Claude() / "projects" / "-elsewhere" / "s2.jsonl")},
      {"a hook path outside the projects", base::PathText(dir_.path() / "outside" / "s1.jsonl"), "", "/src/api", ""},
      {"a hook path not ending .jsonl", base::PathText(Project("/src/api") / "notes.txt"), "s1", "/src/api",
       base::PathText(Project("/src/api") / "s1.jsonl")},
      {"a hook path that exists", base::PathText(Project("/src/api") / "s1.jsonl"), "", "", base::PathText(Project("/src/api") / "s1.jsonl")},
      {"an id that cannot name a file", "", "../s1", "/src/api", ""},
      {"nothing to go by", "", "", "/src/api", ""},
  };
  for (const auto& c : cases) {
    Target t;
    t.transcript = c.transcript;
    t.session_id = c.session;
    t.dir = c.folder;
    EXPECT_EQ(w.ClaudeTranscript(t), c.want) << c.name;
  }
}

TEST_F(WatcherTest, FollowsATranscriptThatGrowsIsReplacedAndComesBack) {
  const fs::path file = Project("/src/api") / "s1.jsonl";
  Write(file, Prompt("Fix the build") + Runs("t1", "npm test") + Result("t1", true));
  Watcher w(base::PathText(Claude()), "");
  const Target t = ClaudeTarget("100-1", "s1", "/src/api");
  base::Time now = Now();
  w.Check({t}, now);
  EXPECT_EQ(w.Last().sessions, 1);
  EXPECT_GT(w.Last().bytes, 0);
  EXPECT_TRUE(w.TurnOf("100-1").ok);
  EXPECT_EQ(w.TurnOf("100-1").words, "");

  Write(file, Runs("t2", "npm test") + Result("t2", false) + Said("## Done\\n\\n- **Tests** pass\\n- build ok\\n- more"),
        true);
  w.Check({t}, now + 1s);
  Turn turn = w.TurnOf("100-1");
  ASSERT_EQ(turn.tests.size(), 1u);
  EXPECT_EQ(turn.tests[0].runs, 2);
  EXPECT_TRUE(turn.tests[0].ok);
  EXPECT_EQ(RecapText(turn.words), "Done\nTests pass\nbuild ok");
  auto d = w.DetailOf("100-1", true, false, false, now + 1s);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->context);
  EXPECT_EQ(d->context->size, 1000000);  // a Claude session past 200,000 tokens
  ASSERT_TRUE(d->doing);
  EXPECT_EQ(d->doing->kind, "think");

  // Replaced by a shorter file: what was learnt is dropped.
  Write(file, Prompt("Start over"));
  w.Check({t}, now + 2s);
  EXPECT_TRUE(w.TurnOf("100-1").tests.empty());
  EXPECT_EQ(w.TurnOf("100-1").words, "");

  // Deleted: forgotten; found again once the search may run again.
  fs::remove(file);
  w.Check({t}, now + 3s);
  EXPECT_FALSE(w.TurnOf("100-1").ok);
  Write(file, Prompt("Back") + Said("Here again"));
  w.Check({t}, now + 10s);
  EXPECT_FALSE(w.TurnOf("100-1").ok);  // within 30 s of the last search
  w.Check({t}, now + 34s);
  EXPECT_EQ(w.TurnOf("100-1").words, "Here again");

  // A session left out of a check is forgotten; Recheck does nothing for it.
  w.Check({}, now + 35s);
  EXPECT_FALSE(w.DetailOf("100-1", false, false, false, now));
  w.Recheck(t, now + 36s);
  EXPECT_FALSE(w.DetailOf("100-1", false, false, false, now));
  w.ReadOnce(t, now + 37s);
  EXPECT_EQ(w.TurnOf("100-1").words, "Here again");
}

TEST_F(WatcherTest, AFollowedSessionWithoutItsFileShowsOnlyItsPlace) {
  Write(dir_.path() / "repo" / ".git" / "HEAD", "ref: refs/heads/main\n");
  Watcher w(base::PathText(Claude()), "");
  Target t = ClaudeTarget("7-1", "missing", base::PathText(dir_.path() / "repo" / "sub"));
  w.Check({t}, Now());
  auto d = w.DetailOf("7-1", true, true, false, Now());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->branch, "main");
  EXPECT_EQ(d->page.id, "7-1");
  EXPECT_FALSE(d->doing);
  EXPECT_FALSE(w.TurnOf("7-1").ok);
  EXPECT_TRUE(w.Actions("7-1").empty());
}

TEST_F(WatcherTest, BudgetsGoToTheNewestSessionsFirst) {
  // Five sessions of 5 MiB each: a tail reads 4 MiB a call and a check 16 MiB,
  // so the oldest waits for the next check.
  std::string big;
  while (big.size() < (5u << 20)) big += Prompt(std::string(1000, 'x'));
  std::vector<Target> targets;
  const base::Time now = Now();
  for (int i = 0; i < 5; ++i) {
    const std::string id = "s" + std::to_string(i);
    Write(Project("/p") / base::PathFromText(id + ".jsonl"), big);
    Target t = ClaudeTarget(std::to_string(i) + "-1", id, "/p");
    t.started = now - std::chrono::seconds(100 - i);  // s4 is the newest
    targets.push_back(t);
  }
  Watcher w(base::PathText(Claude()), "");
  w.Check(targets, now);
  EXPECT_EQ(w.Last().bytes, kCheckBudget);
  w.Check(targets, now + 1s);
  EXPECT_GT(w.Last().bytes, 0);
}

TEST_F(WatcherTest, CodexRolloutsByFolderAndStartAndOpenFiles) {
  const base::Time now = Now();
  const fs::path today = Codex() / "sessions" / base::PathFromText([&] {
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::chrono::year_month_day ymd(std::chrono::floor<std::chrono::days>(
        std::chrono::sys_seconds(std::chrono::seconds(secs + base::UtcOffsetSeconds(secs)))));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d/%02u/%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return std::string(buf);
  }());
  auto rollout = [&](const std::string& name, const std::string& cwd, base::Time mod) {
    Write(today / base::PathFromText(name), R"({"type":"session_meta","payload":{"cwd":")" + cwd + "\"}}\n");
    Touch(today / base::PathFromText(name), mod);
    return base::PathText(today / base::PathFromText(name));
  };
  const std::string older = rollout("rollout-a.jsonl", "/home/ana/x", now - 50s);
  const std::string newer = rollout("rollout-b.jsonl", "/home/ana/x/", now - 10s);
  rollout("rollout-c.jsonl", "/home/ana/y", now - 5s);
  rollout("rollout-before.jsonl", "/home/ana/z", now - 103s);
  Write(today / "rollout-long.jsonl", std::string(70000, ' ') + "\n");

  Target a;
  a.id = "1-1";
  a.tool = "codex";
  a.dir = "/home/ana/x";
  a.started = now - 100s;
  Target b = a;
  b.id = "2-1";
  b.started = now - 90s;
  Target z = a;
  z.id = "3-1";
  z.dir = "/home/ana/z";  // its rollout stopped 3 s before the process started
  Watcher w("", base::PathText(Codex()));
  w.Check({a, b, z}, now);
  // The newer session takes the newest matching rollout, the older the next one.
  Write(base::PathFromText(older), R"({"type":"event_msg","timestamp":"2025-03-01T10:00:00Z","payload":{"type":"agent_message","message":"older"}})" "\n", true);
  Write(base::PathFromText(newer), R"({"type":"event_msg","timestamp":"2025-03-01T10:00:00Z","payload":{"type":"agent_message","message":"newer"}})" "\n", true);
  w.Check({a, b, z}, now + 1s);
  EXPECT_EQ(w.TurnOf("1-1").words, "older");
  EXPECT_EQ(w.TurnOf("2-1").words, "newer");
  EXPECT_FALSE(w.TurnOf("3-1").ok);

  // Through the process's open files, wherever the rollout lies.
  const fs::path root = dir_.path() / "proc";
  const fs::path old_day = Codex() / "sessions" / "2020" / "01" / "01" / "rollout-old.jsonl";
  Write(old_day, R"({"type":"session_meta","payload":{"cwd":"/else"}})" "\n");
  fs::create_directories(root / "77" / "fd");
  std::error_code ec;
  fs::create_symlink(old_day, root / "77" / "fd" / "5", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here";
  fs::create_symlink("/dev/null", root / "77" / "fd" / "0");
  EXPECT_EQ(ProcOpenFiles(base::PathText(root))(77), std::vector<std::string>{base::PathText(old_day)});
  EXPECT_TRUE(ProcOpenFiles(base::PathText(root))(78).empty());
  Watcher w2("", base::PathText(Codex()), ProcOpenFiles(base::PathText(root)));
  Target c = a;
  c.id = "77-1";
  c.dir = "/nowhere";
  c.pids = {77};
  w2.ReadOnce(c, now);
  EXPECT_TRUE(w2.TurnOf("77-1").ok);
}

TEST_F(WatcherTest, HelperAgentsBesideTheTranscript) {
  const base::Time now = Now();
  const fs::path file = Project("/p") / "s1.jsonl";
  Write(file, Prompt("go") +
                  R"({"type":"assistant","timestamp":"2025-03-01T10:00:01Z","message":{"content":[{"type":"tool_use","id":"h1","name":"Task","input":{"description":"check"}}],"stop_reason":"tool_use"}})"
                  "\n");
  const fs::path sub = Project("/p") / "s1" / "subagents";
  // 60 agents: the oldest 58 stopped long ago, a58 runs a command, a59 is done.
  for (int i = 0; i < 60; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "a%02d", i);
    const fs::path f = sub / base::PathFromText("agent-" + std::string(id) + ".jsonl");
    Write(f, i == 59 ? Prompt("task") + Said("\\n  \\nFirst line\\nsecond") : Prompt("task") + Runs("r", "ls"));
    Touch(f, i < 58 ? now - std::chrono::seconds(900 - i) : now - 10s);
  }
  Write(sub / "agent-a59.meta.json", R"({"description":"Review token ghp_0123456789abcdefghijklmnopqrstuvwxyzAB","agentType":"reviewer"})");
  Write(sub / "agent-a58.meta.json", R"({"description":"Check the build","agentType":"builder"})");
  Write(sub / "agent-a57.meta.json", std::string(65536, ' '));
  // The description files' times are the agents' starts.
  Touch(sub / "agent-a58.meta.json", now - 20s);
  Touch(sub / "agent-a59.meta.json", now - 5s);
  // Last changed 3 s before the session began: an earlier session's agent.
  Write(sub / "agent-old.jsonl", Prompt("old"));
  Touch(sub / "agent-old.jsonl", now - 1003s);

  Watcher w(base::PathText(Claude()), "");
  Target t = ClaudeTarget("5-1", "s1", "/p");
  t.started = now - 1000s;
  w.Check({t}, now);
  auto d = w.DetailOf("5-1", false, true, false, now);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->helpers);
  EXPECT_EQ(d->helpers->done + d->helpers->running, 60);
  EXPECT_EQ(d->helpers->running, 1);
  ASSERT_EQ(d->page.helpers.size(), 20u);
  const base::Json& last = d->page.helpers.back();
  EXPECT_EQ(last["id"], "a59");
  EXPECT_EQ(last["state"], "done");
  EXPECT_EQ(last["result"], "First line");
  EXPECT_EQ(last["type"], "reviewer");
  EXPECT_EQ(last["task"].get<std::string>().find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(d->page.helpers[18]["id"], "a58");
  EXPECT_EQ(d->page.helpers[18]["state"], "working");
  EXPECT_EQ(d->page.helpers[17]["state"], "stopped");
  EXPECT_FALSE(d->page.helpers[17].contains("type"));  // its description file is too big to read
  // The session's own running step is the helper; the helper's command is what it waits on.
  ASSERT_TRUE(d->ask);
  EXPECT_EQ(d->ask->from, "Check the build");

  // Once the session's process has ended, no agent without final words works.
  d = w.DetailOf("5-1", false, false, true, now);
  EXPECT_EQ(d->page.helpers[18]["state"], "stopped");
  EXPECT_EQ(d->helpers->running, 0);
}

TEST(ReadPlace, BranchesAndWorktrees) {
  TempDir dir;
  const fs::path main = dir.path() / "main";
  Write(main / ".git" / "HEAD", "ref: refs/heads/trunk\n");
  Write(main / ".git" / "worktrees" / "feature" / "HEAD", "ref: refs/heads/feature/x\n");
  Write(dir.path() / "feature" / ".git", "gitdir: ../main/.git/worktrees/feature\n");
  Write(dir.path() / "detached" / ".git" / "HEAD", "0123456789abcdef\n");
  Write(dir.path() / "big" / ".git", "gitdir: " + base::PathText(dir.path() / "bighead") + "\n");
  Write(dir.path() / "bighead" / "HEAD", "ref: refs/heads/x" + std::string(5000, ' ') + "\n");
  Write(dir.path() / "bad" / ".git", "not a link\n");
  fs::create_directories(main / "deep" / "er");
  struct Case {
    fs::path folder;
    Place want;
  } cases[] = {
      {main / "deep" / "er", {"trunk", ""}},
      {dir.path() / "feature", {"feature/x", "feature"}},
      {dir.path() / "detached", {"", ""}},
      {dir.path() / "big", {"", ""}},  // a HEAD over 4 KiB is not read
      {dir.path() / "bad", {"", ""}},
      {"", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadPlace(base::PathText(c.folder)), c.want) << c.folder;
}

TEST(RecapText, MarksLinesAndLength) {
  struct Case {
    std::string words, want;
  } cases[] = {
      {"## Next steps\n\n- one\n- two\n- three\n- four", "Next steps\none\ntwo"},
      {"2) **Tests** pass", "Tests pass"},
      {"3.5 seconds", "3.5 seconds"},
      {"1.\n  > quoted\r\n* ", "quoted"},
      {std::string(400, 'y'), std::string(300, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(RecapText(c.words), c.want) << c.words;
  EXPECT_EQ(RecapText("push with ghp_0123456789abcdefghijklmnopqrstuvwxyzAB").find("0123456789abcdef"),
            std::string::npos);
}

}  // namespace
}  // namespace quillmere::agents::activity

/*
 * Checks the process finder, the report files and the one-line session text without any real
 * agent. Finder tests use hand-written process tables and a fixture that answers for each pid;
 * report tests parse literal JSON or write files into a temporary folder. The expected values pin
 * down edge cases such as reused pids, stale files and equal times.
 */
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "agents/sessions/engine.h"
#include "core/base/path_text.h"
#include "core/base/platform.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Process P(int pid, int ppid, int pgid, int fg, uint64_t tty, std::string name) {
  return Process{pid, ppid, pgid, fg, tty, std::move(name)};
}

// A finder over a table whose "claude" processes are agents.
struct FinderFixture {
  // The probe's function captures this fixture and the table by reference, so the table must
  // outlive the fixture and the fixture must not be copied or moved. asked counts the argument
  // lookups per pid, which is how the test sees whether the finder used its memory.
  Finder finder;
  std::map<int, Usage> usage;
  std::map<int, int> asked;
  FinderFixture(const Table& table) {
    finder.probe.arguments = [this, &table](int pid) {
      ++asked[pid];
      const Process* p = table.Find(pid);
      Arguments a;
      a.ok = p != nullptr;
      if (p) {
        a.exe = "/usr/bin/" + p->name;
        a.words = {p->name};
      }
      return a;
    };
    finder.probe.directory = [](int pid) { return "/home/ana/p" + std::to_string(pid); };
  }
  UsageReader Reader() {
    return [this](int pid) -> std::optional<Usage> {
      auto it = usage.find(pid);
      // A pid without an entry acts as a process whose usage can't be read.
      if (it == usage.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(FinderTest, TerminalsMultiplexersAndConsoles) {
  Table table({
      P(10, 1, 10, 0, 0, "tmux: server"),
      P(11, 10, 11, 11, 0x8801, "claude"),       // in a tmux pane
      P(12, 11, 11, 11, 0x8801, "claude"),       // same terminal, not the leader
      P(20, 1, 20, 0, 0, "gnome-terminal"),
      P(21, 20, 21, 22, 0x8802, "bash"),
      P(22, 21, 22, 22, 0x8802, "vim"),          // not an agent: does not claim the terminal
      P(23, 21, 22, 22, 0x8802, "claude"),
      P(30, 20, 30, 30, 0x8803, "tmux"),         // a tmux client under the terminal window
      P(40, 1, 40, 40, 0x8804, "bash"),
  });
  FinderFixture fx(table);
  fx.usage = {{11, {100, 1000.5}}, {12, {1, 999}}, {23, {5, 900}}};
  // Only pid 20 has a window. Process 23 reaches it through its parents 21 and 20, while 11 hangs
  // under the tmux server, whose parent is 1, and must get there through the tmux client 30.
  auto found = fx.finder.Sessions(table, {20}, fx.Reader());
  // Of the three claude processes, 12 is dropped although it started before 11 (999 against
  // 1000.5): it shares 11's terminal without leading its group.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].pid, 23);  // sorted by start
  EXPECT_EQ(found[0].app_pid, 20);
  EXPECT_EQ(found[0].tmux, 0);
  EXPECT_EQ(found[1].pid, 11);
  EXPECT_EQ(found[1].tmux, 10);
  EXPECT_EQ(found[1].app_pid, 20);  // the windowed ancestor of the tmux client
  // The id is the pid and the start in whole seconds, so 1000.5 becomes 1000.
  EXPECT_EQ(found[1].ID(), "11-1000");
  EXPECT_EQ(found[1].dir, "/home/ana/p11");
  // The tool of each process is asked once for its life; a reused pid is asked again.
  fx.finder.Sessions(table, {20}, fx.Reader());
  EXPECT_EQ(fx.asked[11], 1);
  Table reused({P(11, 1, 11, 11, 0x8801, "codex")});
  // The fixture's probe still looks in the first table and answers "claude" for 11; what matters
  // is that the row's new name makes the finder ask again.
  fx.finder.Sessions(reused, {}, fx.Reader());
  EXPECT_EQ(fx.asked[11], 2);
}

// The agent 5 has two shells below it, 6 running make and 8 running a second shell 9, which runs
// pytest.
TEST(FinderTest, CommandsOfTheNewestShell) {
  Table table({P(5, 1, 5, 5, 1, "claude"), P(6, 5, 6, 0, 0, "bash"), P(7, 6, 7, 0, 0, "make"),
               P(8, 5, 8, 0, 0, "sh"), P(9, 8, 9, 0, 0, "sh"), P(10, 9, 10, 0, 0, "pytest")});
  std::map<int, Usage> usage{{6, {1, 100}}, {8, {1, 200}}, {9, {1, 300}}};
  auto c = CommandsOf(5, table, [&](int pid) -> std::optional<Usage> {
    auto it = usage.find(pid);
    return it == usage.end() ? std::nullopt : std::optional<Usage>(it->second);
  });
  EXPECT_EQ(c.pids, (std::vector<int>{6, 7, 8, 9, 10}));
  EXPECT_EQ(c.command, "pytest");
  // It is 200, the start of shell 8 directly below the agent, not the 300 of the nested shell 9.
  // Shell 8 beats shell 6 (100), so the command comes from its branch.
  EXPECT_EQ(c.newest, 200);
  // Process 7 has no children, hence no commands.
  EXPECT_TRUE(CommandsOf(7, table, [](int) { return std::nullopt; }).pids.empty());
}

TEST(FinderTest, StatLines) {
  // Gives 120 + 30 = 150 ticks and a start of 5000 / 100 = 50 s after boot, so 1050 with boot at
  // 1000.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 120 30 13 14 15 16 17 18 5000 20";
  // The name holds a space and brackets, so the fields can be counted only from the last closing
  // bracket.
  auto u = ParseUsage("42 (we(ird) name)" + tail, 1000, 100);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ticks, 150u);
  EXPECT_DOUBLE_EQ(u->start, 1050);
  // This line stops just before the start field, and the next case has a tick rate of 0; both must
  // give nothing instead of a made-up start.
  EXPECT_FALSE(ParseUsage("42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", 0, 100));
  EXPECT_FALSE(ParseUsage("42 (x)" + tail, 0, 0));
}

TEST(ReportsTest, StatusAndHookFiles) {
  const Time file = Time(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::string json;
    double start;
    const char* kind;  // nullptr: no report
    const char* why;
  } status[] = {
      {R"({"status":"busy"})", 0, "working", ""},
      {R"({"status":"waiting","waitingFor":"dialog open"})", 0, "idle", ""},
      {R"({"status":"waiting","waitingFor":"input needed"})", 0, "waiting", "question"},
      {R"({"status":"waiting","waitingFor":"permission prompt"})", 0, "waiting", "permission"},
      {R"({"status":"waiting","waitingFor":"other"})", 0, "waiting", ""},
      {R"({"status":"sleeping"})", 0, nullptr, ""},
      {R"({"status":"idle","startedAt":1000000119000})", 1000000000, "idle", ""},
      {R"({"status":"idle","startedAt":1000000121000})", 1000000000, nullptr, ""},
      {R"(not json)", 0, nullptr, ""},
  };
  // The two startedAt cases bracket the allowed gap to the process start: 119 s later is accepted,
  // 121 s later is taken as another process's file.
  for (const auto& c : status) {
    SCOPED_TRACE(c.json);
    auto r = ParseStatus(c.json, file, c.start);
    ASSERT_EQ(r.has_value(), c.kind != nullptr);
    if (!r) continue;
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->waiting_for, c.why);
    EXPECT_EQ(r->via, "status");
    EXPECT_EQ(r->at, file);
  }
  // A name of 100 letters is cut to 80, and the fraction of a millisecond in the time is dropped.
  auto named = ParseStatus(R"({"status":"idle","name":")" + std::string(100, 'x') + R"(","statusUpdatedAt":1700000001234.7})", file, 0);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->title.size(), 80u);
  EXPECT_EQ(named->at, Time(std::chrono::milliseconds(1700000001234)));
  EXPECT_TRUE(ParseStatus(R"({"status":"idle","name":"   "})", file, 0)->title.empty());
  // A time no clock holds is the file's own time, and a hook's is none.
  for (const char* at : {"1e300", "-9.3e15", "9223372036854775807"}) {
    auto far = ParseStatus(std::string(R"({"status":"idle","statusUpdatedAt":)") + at + "}", file, 0);
    ASSERT_TRUE(far) << at;
    EXPECT_EQ(far->at, file) << at;
    auto hooked = ParseHook(std::string(R"({"state":"working","at":)") + at + "}", file, 0);
    ASSERT_TRUE(hooked) << at;
    EXPECT_EQ(hooked->at, Time{}) << at;
  }

  // The hook's start of 100.5 is 1.5 s from the process's 102 and passes; below, 100 against 102.5
  // is 2.5 s apart and is refused. The time is in milliseconds, so 5000 is 5 s.
  auto hook = ParseHook(R"({"state":"waiting","waitingFor":"question","at":5000,"start":100.5,"session":"s1"})", file, 102);
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->kind, "waiting");
  EXPECT_EQ(hook->waiting_for, "question");
  EXPECT_EQ(hook->at, Time(5s));
  EXPECT_FALSE(ParseHook(R"({"state":"done","start":100})", file, 102.5));
  EXPECT_FALSE(ParseHook(R"({"state":"thinking"})", file, 0));

  Report a, b;
  a.at = b.at = file;
  a.via = "status";
  b.via = "hook";
  EXPECT_EQ(Newest(a, b)->via, "status");
  b.at = file + 1ms;
  EXPECT_EQ(Newest(a, b)->via, "hook");
}

TEST(ReportsTest, CacheAndSweep) {
  const base::TempDir temp("qm-reports");
  const fs::path dir = temp.path();
  fs::create_directories(dir / "hooks");
  auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir / "hooks" / base::PathFromText(name)) << text; };
  write("77.json", R"({"state":"working","at":1000})");
  write("78.json", R"({"state":"done"})");
  write(std::string("big.json"), "x");
  Reports reports(dir, dir / "hooks");
  Found f;
  f.pid = 77;
  auto [status, hook] = reports.Sources(f);
  // No tool is set and no status file exists, so the hook file is the only source.
  EXPECT_FALSE(status);
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->kind, "working");
  // The new text also changes the file's size, so the cached "working" report can't be returned in
  // its place.
  write("77.json", std::string(R"({"state":"done","pad":")") + std::string(70000, 'x') + "\"}");
  EXPECT_FALSE(reports.For(f));  // 64 KiB or more is not read
  reports.Prune([](int pid) { return pid == 77; }, Time(std::chrono::hours(1)));
  EXPECT_TRUE(fs::exists(dir / "hooks" / "77.json"));
  EXPECT_FALSE(fs::exists(dir / "hooks" / "78.json"));
  // The name is no pid, so the sweep leaves the file alone, while 78.json goes because its process
  // isn't alive.
  EXPECT_TRUE(fs::exists(dir / "hooks" / "big.json"));
  fs::remove_all(dir);
}

// The agents' files under a profile whose name isn't ASCII are read there, on
// Windows too, where a path made from the name's UTF-8 bytes is another folder,
// and a name that is no valid text (an unpaired surrogate) is still reached.
TEST(ReportsTest, FilesUnderAProfileNamedInAnyLanguage) {
  std::vector<fs::path> names = {base::PathFromText("\u5c71\u7530\u592a\u90ce")};
  if constexpr (base::kWindows) names.push_back(std::wstring{L'J', wchar_t(0xD800), L'r'});
  for (const fs::path& name : names) {
    SCOPED_TRACE(base::PathText(name));
    const base::TempDir temp("qm-reports");
    const fs::path home = temp / name;
    const fs::path hooks = temp / base::PathFromText("J\u00fcrgen") / "agent-hooks";
    std::error_code ec;
    fs::create_directories(home / ".claude" / "sessions", ec);
    if (ec) continue;  // a name this system keeps no folder by
    fs::create_directories(hooks);
    std::ofstream(home / ".claude" / "sessions" / "41.json") << R"({"status":"busy","name":"Tidy the notes"})";
    std::ofstream(hooks / "41.json") << R"({"state":"working","at":1000})";
    std::ofstream(hooks / "42.json") << R"({"state":"done"})";
    Reports reports(home, hooks);
    Found f;
    f.pid = 41;
    // Without the tool, the status file would not be expected to count; the earlier cache test has
    // none.
    f.tool = ClaudeCode;
    const auto [status, hook] = reports.Sources(f);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->title, "Tidy the notes");
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->kind, "working");
    reports.Prune([](int pid) { return pid == 41; }, Time(std::chrono::hours(1)));
    EXPECT_TRUE(fs::exists(hooks / "41.json"));
    EXPECT_FALSE(fs::exists(hooks / "42.json"));
  }
}

TEST(ReportsTest, StrictObjects) {
  EXPECT_TRUE(StrictObject("{} \n"));
  // Duplicate keys are refused at the top level, yet the nested object "o" below repeats "a" and
  // passes: inner values are not checked for it.
  EXPECT_FALSE(StrictObject(R"({"a":1,"a":2})"));
  EXPECT_FALSE(StrictObject(R"({"a":1} x)"));
  EXPECT_FALSE(StrictObject("[1]"));
  EXPECT_FALSE(StrictObject("{\"a\":\"\xff\"}"));
  auto o = StrictObject(R"({"s":"x\/y","n":-1.5,"t":"3","o":{"a":1,"a":2}})");
  ASSERT_TRUE(o);
  // Strings come back unescaped, and neither reader converts: the number isn't a string, and "3"
  // isn't a number.
  EXPECT_EQ(StrictString(*o, "s"), "x/y");
  EXPECT_FALSE(StrictString(*o, "n"));
  EXPECT_EQ(StrictNumber(*o, "n"), -1.5);
  EXPECT_FALSE(StrictNumber(*o, "t"));
}

TEST(EngineTest, DescribeLines) {
  Session s;
  s.found.pid = 42;
  s.found.start = 100.9;
  s.found.tool = ClaudeCode;
  // A folder of "." counts as unknown and no terminal is set, which gives the two question marks.
  s.found.dir = ".";
  s.state = "waiting";
  s.waiting_for = "question";
  s.via = "hook";
  s.answer = "direct";
  const std::string line = Describe(true, s);
  // Only the two ends are compared, because the clock time between them depends on the local time
  // zone.
  EXPECT_TRUE(line.starts_with("42-100 Claude Code (?, ?) waiting for question by hook since ")) << line;
  EXPECT_TRUE(line.ends_with(", in no window, answers direct")) << line;
}

}  // namespace
}  // namespace quillmere::agents::sessions

/*
 * Checks the table, the parsers and the cache against fixed input, so ids, groups and terminals
 * are known numbers. Windows lists, recorded or written by hand, go through WindowsTable, and stat
 * lines go straight to ParseStat. The proc-folder tests build a tree in a temporary directory with
 * AddProc and pass its path as the root to ReadTable, ReadProcess, ProcProbe or TableCache. Pids
 * reduces a process list to its ids in order, so those comparisons cover the order of the walk as
 * well as its members.
 */
#include "agents/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "agents/fixture_testing.h"
#include "core/base/json.h"
#include "core/base/path_text.h"

namespace quillmere::agents {
namespace {

using testing::AddProc;
using testing::Dev;
using testing::FakeProc;
using testing::TempDir;

std::vector<int> Pids(const std::vector<Process>& ps) {
  std::vector<int> out;
  for (const auto& p : ps) out.push_back(p.pid);
  return out;
}

// The braces fill WinProcess by position, so the values must stay in the order in which the struct
// declares its fields.
std::vector<WinProcess> Recorded(const char* name) {
  std::ifstream f(base::PathFromText(std::string(QM_TESTDATA) + "/" + name));
  std::stringstream ss;
  ss << f.rdbuf();
  auto j = base::ParseJson(ss.str());
  EXPECT_TRUE(j) << name;
  std::vector<WinProcess> out;
  for (const auto& e : *j) {
    out.push_back({e["pid"].get<int>(), e["ppid"].get<int>(), e["name"].get<std::string>(),
                   e["created"].get<int64_t>(), e["console"].get<int>()});
  }
  return out;
}

TEST(WindowsTable, ConsolesBecomeTerminalsWithGroupsFromTheirProcessTree) {
  const Table t = WindowsTable(Recorded("windows_terminal.json"));
  struct Case {
    int pid;
    int ppid;
    int pgid;
    uint64_t tty;
    bool fg;
    const char* name;
  } cases[] = {
      {2000, 1200, 2000, 0, false, "WindowsTerminal"},
      {3000, 2000, 3000, 0, false, "OpenConsole"},        // a console host never gets a terminal
      {4000, 2000, 4000, 3000 | kConsoleBit, true, "pwsh"},  // the top of its console
      {4100, 2000, 4100, 3100 | kConsoleBit, true, "pwsh"},
      {5100, 4100, 5100, 3100 | kConsoleBit, true, "node"},  // started by the shell: a group of its own
      {6100, 5100, 5100, 3100 | kConsoleBit, true, "git"},   // in the group of what started it
      {7000, 1200, 7000, 0, false, "conhost"},
      {7100, 1200, 7100, 7000 | kConsoleBit, true, "cmd"},
      {8000, 0, 8000, 0, false, "orphan"},  // its parent's id belongs to a newer process
      {9600, 0, 9600, 0, false, "self"},
      {4, 0, 4, 0, false, "System"},  // too short to lose an extension
  };
  for (const auto& c : cases) {
    const Process* p = t.Find(c.pid);
    ASSERT_NE(p, nullptr) << c.pid;
    EXPECT_EQ(p->ppid, c.ppid) << c.pid;
    EXPECT_EQ(p->pgid, c.pgid) << c.pid;
    EXPECT_EQ(p->tty, c.tty) << c.pid;
    EXPECT_EQ(p->InForeground(), c.fg) << c.pid;
    EXPECT_EQ(p->name, c.name) << c.pid;
    // InForeground is false for every group that does not match, so the -1 that marks a process
    // outside a console needs its own check.
    if (c.tty == 0) {
      EXPECT_EQ(p->foreground_group, -1) << c.pid;
    }
  }
  // Processes without a valid parent are gathered under 0, which is how 8000 and 9600 from the
  // cases above get here.
  EXPECT_EQ(t.Children(0), (std::vector<int>{4, 1200, 8000, 9500, 9600}));
  // The console hosts lead to the consoles they host.
  EXPECT_EQ(Pids(t.Descendants(3100)), (std::vector<int>{4100, 5100, 6100}));
  // 4000 and 4100 can be reached twice, as children of 2000 and as adopted children of their hosts
  // 3000 and 3100, yet each is listed once.
  EXPECT_EQ(Pids(t.Descendants(2000)), (std::vector<int>{3000, 4000, 3100, 4100, 5100, 6100}));
  EXPECT_EQ(ConsoleHost(t.Find(5100)->tty), 3100);
  EXPECT_EQ(TTYName(t.Find(5100)->tty), "console 3100");
}

TEST(WindowsTable, AnotherSessionsProcessHasNoTerminalAndLongChainsShareAGroup) {
  std::vector<WinProcess> list = {{10, 0, "host.exe", 1, 0}, {11, 10, "pwsh.exe", 2, 0}};
  // A chain of 80 console clients below a shell: one group under the shell's first child.
  list.push_back({20, 0, "conhost.exe", 3, 20});
  list.push_back({21, 20, "pwsh.exe", 4, 20});
  // The first link is 100 below the shell 21, the next 101 below 100, and the last 179 below 178.
  // Creation times rise along the chain because a parent newer than its child would not count as
  // its parent.
  for (int i = 0; i < 80; ++i) list.push_back({100 + i, i == 0 ? 21 : 99 + i, "x.exe", 5 + i, 20});
  const Table t = WindowsTable(list);
  EXPECT_EQ(t.Find(11)->tty, 0u);
  EXPECT_FALSE(t.Find(11)->InForeground());
  // 100 was started by the shell at the top of the console, so it leads a group; 150, fifty links
  // further down, still belongs to it.
  EXPECT_EQ(t.Find(100)->pgid, 100);
  EXPECT_EQ(t.Find(150)->pgid, 100);
  EXPECT_EQ(t.Find(179)->tty, 20 | kConsoleBit);
}

// The name runs to the last closing parenthesis, because it may itself hold parentheses and
// spaces. The fields after it are state, parent, group, session, terminal and foreground group, so
// "R 3 4 5 6 7" gives parent 3, group 4, terminal 6 and foreground group 7.
TEST(ParseStat, NamesWithParenthesesAndShortLines) {
  struct Case {
    const char* text;
    bool ok;
    int pid;
    const char* name;
    int ppid, pgid, fg;
    uint64_t tty;
  } cases[] = {
      {"42 (bash) S 1 42 42 34816 42 0", true, 42, "bash", 1, 42, 42, 34816},
      {"  7 (a) b (c)) R 3 4 5 6 7 8 9", true, 7, "a) b (c)", 3, 4, 7, 6},
      {"8 (x) S 1 2 3 4 5", false, 0, "", 0, 0, 0, 0},  // fewer than 7 fields
      {"(x) S 1 2 3 4 5 6", false, 0, "", 0, 0, 0, 0},  // no pid before "("
      {"abc (x) S 1 2 3 4 5 6", false, 0, "", 0, 0, 0, 0},
      {"9 x) S 1 2 3 4 5 6", false, 0, "", 0, 0, 0, 0},
      {"9 (x) S q 2 3 4 -1 6", true, 9, "x", 0, 2, -1, 4},  // a field that is no number reads as 0
  };
  for (const auto& c : cases) {
    Process p;
    ASSERT_EQ(ParseStat(c.text, p), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(p.pid, c.pid) << c.text;
    EXPECT_EQ(p.name, c.name) << c.text;
    EXPECT_EQ(p.ppid, c.ppid) << c.text;
    EXPECT_EQ(p.pgid, c.pgid) << c.text;
    EXPECT_EQ(p.foreground_group, c.fg) << c.text;
    EXPECT_EQ(p.tty, c.tty) << c.text;
  }
}

// Each pts major number covers 256 terminals, so major 137 with minor 1 is 256 + 1 = 257. Major 4
// holds the virtual consoles only below minor 64, where the serial lines start, so that case has
// no path.
TEST(TTY, PathsAndNames) {
  struct Case {
    uint64_t tty;
    const char* path;
    const char* name;
  } cases[] = {
      {Dev(136, 3), "/dev/pts/3", "pts/3"},   {Dev(137, 1), "/dev/pts/257", "pts/257"},
      {Dev(136, 300), "/dev/pts/300", "pts/300"}, {Dev(4, 1), "/dev/tty1", "tty1"},
      {Dev(4, 64), "", "?"},                  {0, "", "?"},
      {4242 | kConsoleBit, "", "console 4242"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TTYPath(c.tty), c.path) << c.tty;
    EXPECT_EQ(TTYName(c.tty), c.name) << c.tty;
  }
  // Clearing bit 40 leaves the host's id; a number without that bit is a unix device and gives 0.
  EXPECT_EQ(ConsoleHost(4242 | kConsoleBit), 4242);
  EXPECT_EQ(ConsoleHost(Dev(136, 3)), 0);
}

TEST(ProcFolder, TableProcessesAndProbes) {
  TempDir root, work;
  const uint64_t pts = Dev(136, 2);
  AddProc(root.path(), {1, 0, 1, 0, -1, "systemd", {"/sbin/init"}, "", ""});
  AddProc(root.path(), {50, 1, 50, pts, 60, "bash", {"-bash"}, "/usr/bin/bash", work.str()});
  AddProc(root.path(), {60, 50, 60, pts, 60, "node", {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"},
                        "/usr/bin/node (deleted)", work.str()});
  testing::WriteText(root.path() / "70" / "stat", "70 (bad");  // malformed: left out
  testing::WriteText(root.path() / "self" / "stat", "1 (x) S 1 1 1 0 1 0");
  std::filesystem::create_directories(root.path() / "80");  // no stat: left out

  const Table t = ReadTable(root.str());
  // Only 1, 50 and 60 count: 70 does not parse, 80 has no stat file, and "self" is not a number
  // although its stat line is well formed.
  EXPECT_EQ(t.Entries().size(), 3u);
  EXPECT_EQ(Pids(t.Descendants(1)), (std::vector<int>{50, 60}));
  EXPECT_TRUE(t.Find(60)->InForeground());
  // The shell shares the terminal with node, but its group is 50 while the foreground group is 60.
  EXPECT_FALSE(t.Find(50)->InForeground());

  Process p;
  EXPECT_TRUE(ReadProcess(root.str(), 60, p));
  EXPECT_EQ(p.name, "node");
  EXPECT_FALSE(ReadProcess(root.str(), 70, p));
  EXPECT_FALSE(ReadProcess(root.str(), 99, p));

  const Probe probe = ProcProbe(root.str());
  auto a = probe.arguments(60);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.words.size(), 2u);
  EXPECT_FALSE(probe.arguments(70).ok);
  // The executable and the working folder are symbolic links in a proc folder, so these checks run
  // only where the test can create links.
  if (testing::CanLink()) {
    EXPECT_EQ(a.exe, "/usr/bin/node");  // " (deleted)" dropped
    std::string slashed = base::PathText(work.path());
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    EXPECT_EQ(probe.directory(50), slashed);
  }
  EXPECT_EQ(probe.directory(1), "");
  EXPECT_EQ(probe.last_input(pts), base::Time{});

  // A root that does not exist gives an empty table, not an error.
  EXPECT_TRUE(ReadTable(base::PathText(root.path() / "missing")).Entries().empty());
}

TEST(ProcFolder, ArgumentsStopAt64Words) {
  TempDir root;
  FakeProc p{5, 1, 5, 0, -1, "many", {}, "", ""};
  for (int i = 0; i < 100; ++i) p.args.push_back("w" + std::to_string(i));
  AddProc(root.path(), p);
  // Words past the limit are dropped and the first 64 are kept.
  EXPECT_EQ(ProcProbe(root.str()).arguments(5).words.size(), kMaxArguments);
}

TEST(Table, MultiplexerSessionsAndDescendantsSkipLoops) {
  const Table t({{10, 1, 10, 10, 0, "tmux: server"},
                 {11, 10, 11, 11, Dev(136, 7), "bash"},
                 {12, 11, 12, 12, Dev(136, 7), "claude"},
                 {20, 1, 20, 20, Dev(136, 1), "tmux: client"},
                 {30, 31, 30, 30, 0, "a"},
                 {31, 30, 31, 31, 0, "b"}});
  // 10 counts as a server because it has no terminal, so the processes below it are listed. 20 has
  // the multiplexer's name too, but it sits on a terminal and is passed over.
  EXPECT_EQ(Pids(t.MultiplexerSessions()), (std::vector<int>{11, 12}));
  // 30 and 31 name each other as parent; the walk must end and must not list its own start.
  EXPECT_EQ(Pids(t.Descendants(30)), (std::vector<int>{31}));
  EXPECT_TRUE(Process{.name = "tmux"}.IsMultiplexer());
  EXPECT_TRUE(Process{.name = "SCREEN"}.IsMultiplexer());
  // Case matters in the match: "SCREEN" is accepted and "Screen" is not.
  EXPECT_FALSE(Process{.name = "Screen"}.IsMultiplexer());
  EXPECT_FALSE(Process{.name = "zellij-server"}.IsMultiplexer());
}

TEST(TableCache, RereadsOnlyWhenOlderThanAsked) {
  TempDir root;
  AddProc(root.path(), {1, 0, 1, 0, -1, "init", {}, "", ""});
  TableCache cache(root.str());
  auto first = cache.Recent(std::chrono::seconds(1));
  EXPECT_EQ(first->Entries().size(), 1u);
  AddProc(root.path(), {2, 1, 2, 0, -1, "new", {}, "", ""});
  // Comparing pointers shows that no new table was built; process 2 stays unseen until an age of 0
  // forces a read.
  EXPECT_EQ(cache.Recent(std::chrono::seconds(1)), first);  // within the second: the same read
  EXPECT_EQ(cache.Recent(std::chrono::seconds(0))->Entries().size(), 2u);
}

TEST(TrimFolder, DriveRootsKeepTheirBackslash) {
  // "C:" alone means the current folder of that drive, so the root must keep its backslash.
  EXPECT_EQ(internal::TrimFolder("C:\\"), "C:\\");
  EXPECT_EQ(internal::TrimFolder("C:\\work\\"), "C:\\work");
  EXPECT_EQ(internal::TrimFolder("C:\\work"), "C:\\work");
}

}  // namespace
}  // namespace quillmere::agents

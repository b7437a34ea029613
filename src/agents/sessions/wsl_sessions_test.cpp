/*
 * Builds small fake WSL shares in temporary folders and checks which sessions are read from them,
 * how a share's root is derived from a home path, and when WSL is asked for its distributions.
 * Share writes the proc entries and status files that WSLSessions and the engine then read as
 * ordinary files, so no WSL is needed. The source test passes its own clock and process tables,
 * and the engine test scans twice to see that session ids stay put.
 */
#include "agents/sessions/wsl_sessions.h"

#include <gtest/gtest.h>

#include "agents/fixture_testing.h"
#include "agents/sessions/engine.h"
#include "core/base/path_text.h"
#include "platform/windows/wsl/wsl.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteText;

// A distribution's share: its proc folder (boot at 1,700,000,000 s) and the
// status files in the user's home.
void Share(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& status,
           const std::vector<int>& running) {
  WriteText(root / "proc" / "stat", "cpu 1 2 3\nbtime 1700000000\n");
  for (int pid : running) {
    // 250 ticks of CPU, started 1,000 ticks (10 s at 100 a second) after boot.
    WriteText(root / "proc" / std::to_string(pid) / "stat",
              std::to_string(pid) + " (claude) S 1 1 1 0 -1 0 0 0 0 0 200 50 0 0 20 0 1 0 1000 0 0\n");
  }
  for (const auto& [name, text] : status) WriteText(root / "home" / "u" / ".claude" / "sessions" / base::PathFromText(name), text);
}

TEST(WslSessions, StatusFilesOfRunningProcessesAreTheSessions) {
  TempDir dir;
  const fs::path root = dir.path() / "Ubuntu";
  // A session needs a status file named by a nonzero pid, a live process of that pid, and content
  // that does not contradict it. So 123 passes with pid 0 inside, while 124 is dropped for naming
  // 999. 127 and 129 are running too, but a pid given as text and a top-level array are refused,
  // and the 70,002 bytes of 130 give no session either.
  Share(root,
        {{"123.json", R"({"pid":0,"cwd":"/home/u/shop"})"},
         {"124.json", R"({"pid":999,"cwd":"/home/u/other"})"},  // names another process
         {"125.json", R"({"pid":125,"cwd":"C:\\Users\\u"})"},   // a Windows folder is no folder here
         {"126.json", R"({"pid":126,"cwd":"/home/u/gone"})"},   // its process has ended
         {"127.json", R"({"pid":"127"})"},
         {"0.json", R"({"cwd":"/"})"},
         {"12a.json", R"({"cwd":"/"})"},
         {"128.txt", R"({"cwd":"/"})"},
         {"129.json", "[1]"},
         {"130.json", std::string(70000, ' ') + "{}"}},
        {123, 124, 125, 127, 129, 130});
  std::vector<Found> found =
      WSLSessions("Ubuntu", base::PathText(root), base::PathText(root / "home" / "u"), 2, 10'000'000);
  // Sorted so that the indexes below hold whatever order the folder was listed in.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.pid < b.pid; });
  ASSERT_EQ(found.size(), 2u);
  // The distribution's number fills the upper 32 bits and the Linux pid the lower ones: (2 << 32)
  // | 123 is 8589934715. Equal pids of two distributions therefore stay apart.
  EXPECT_EQ(found[0].pid, (int64_t{2} << 32) | 123);
  EXPECT_EQ(found[0].dir, "/home/u/shop");
  EXPECT_EQ(found[0].distro, "Ubuntu");
  EXPECT_EQ(found[0].tool, ClaudeCode);
  // Boot time plus start ticks: 1,700,000,000 + 1,000 / 100.
  EXPECT_DOUBLE_EQ(found[0].start, 1700000010);
  // 250 ticks at 100 a second are 2.5 s, which is 25,000,000 ticks at the 10,000,000 a second
  // passed as hz.
  EXPECT_EQ(found[0].cpu, 250u * 100'000);  // in the host's ticks
  EXPECT_EQ(found[0].status, base::PathText(root / "home" / "u" / ".claude" / "sessions" / "123.json"));
  EXPECT_EQ(found[0].tty, 0u);
  EXPECT_EQ(found[1].pid, (int64_t{2} << 32) | 125);
  // An unusable folder is blanked but does not cost the session.
  EXPECT_EQ(found[1].dir, "");
  EXPECT_TRUE(WSLSessions("Ubuntu", base::PathText(root), base::PathText(dir.path() / "nobody"), 1, 100).empty());
}

// The name is matched without regard to case, yet the result keeps the spelling of the home path.
// A stopped distribution, another one's home or a path with forward slashes gives an empty root.
TEST(WslSessions, TheRootIsFoundInTheHome) {
  struct Case {
    const char* name;
    const char* home;
    bool running;
    const char* want;
  } cases[] = {
      {"Ubuntu", R"(\\wsl.localhost\Ubuntu\home\u)", true, R"(\\wsl.localhost\Ubuntu)"},
      {"ubuntu", R"(\\wsl$\UBUNTU\home\u)", true, R"(\\wsl$\UBUNTU)"},
      {"Ubuntu", R"(\\wsl.localhost\Ubuntu\home\u)", false, ""},
      {"Ubuntu", "", true, ""},
      {"Debian", R"(\\wsl.localhost\Ubuntu\home\u)", true, ""},
      {"Ubuntu", "/wsl.localhost/Ubuntu/home/u", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WslRoot(c.name, c.home, c.running), c.want) << c.home;
}

TEST(WslSessions, TheSourceAsksOnlyWhileWslRunsAndAtMostEvery10Seconds) {
  int asked = 0;
  std::vector<wsl::Distro> running = {{"Ubuntu", R"(\\wsl.localhost\Ubuntu\home\u)", 2, true},
                                      {"Old", R"(C:\Users\u)", 1, true}};  // no share path
  // Captures by reference, so the Debian entry added later shows up only once the source asks
  // again.
  WslSource source([&] {
    ++asked;
    return running;
  });
  const Table idle({Process{10, 1, 10, 0, 0, "explorer"}});
  const Table busy({Process{10, 1, 10, 0, 0, "explorer"}, Process{11, 10, 11, 0, 0, "wslhost"}});
  const Time t0 = Time(std::chrono::seconds(1000));
  EXPECT_TRUE(source(idle, t0).empty());
  EXPECT_EQ(asked, 0);
  const std::vector<Distro> want = {{"Ubuntu", R"(\\wsl.localhost\Ubuntu)", R"(\\wsl.localhost\Ubuntu\home\u)"}};
  EXPECT_EQ(source(busy, t0), want);
  running.push_back({"Debian", R"(\\wsl.localhost\Debian\home\u)", 2, true});
  EXPECT_EQ(source(busy, t0 + 9s), want);  // kept from the last refresh
  EXPECT_EQ(asked, 1);
  // The limit is inclusive: an age of exactly 10 s already refreshes.
  EXPECT_EQ(source(busy, t0 + 10s).size(), 2u);
  EXPECT_EQ(asked, 2);
  // Without WSL processes the list is empty at once, though it is only 1 s old. The refresh time
  // must go with it, or the call 1 s later would still count as recent and not ask.
  EXPECT_TRUE(source(idle, t0 + 11s).empty());
  EXPECT_EQ(source(busy, t0 + 12s).size(), 2u);  // the next sign of WSL refreshes at once
  EXPECT_EQ(asked, 3);
}

// Both shares hold pid 4242, so only the distribution's number can tell the sessions apart. Debian
// is seen first and gets 1; Ubuntu is then put ahead of it in the list and must get 2, since a
// number taken from the list position would swap the ids.
TEST(WslSessions, TheEngineNumbersDistributionsForItsWholeLife) {
  TempDir dir;
  Share(dir.path() / "Ubuntu", {{"4242.json", R"({"cwd":"/home/u/a"})"}}, {4242});
  Share(dir.path() / "Debian", {{"4242.json", R"({"cwd":"/home/u/b"})"}}, {4242});
  // The host's own proc folder stays empty, so the ids found come from the distributions alone.
  fs::create_directories(dir.path() / "proc");
  Engine engine(base::PathText(dir.path() / "proc"), dir.path() / "home", dir.path() / "hooks");
  std::vector<Distro> distros = {{"Debian", base::PathText(dir.path() / "Debian"), base::PathText(dir.path() / "Debian" / "home" / "u")}};
  engine.wsl = [&](const Table&, Time) { return distros; };
  const Time now = Time(std::chrono::seconds(1700000100));
  auto pids = [&] {
    std::set<int64_t> out;
    for (const Session& s : engine.Scan(Table(), now, {})) out.insert(s.found.pid);
    return out;
  };
  EXPECT_EQ(pids(), (std::set<int64_t>{(int64_t{1} << 32) | 4242}));
  distros.insert(distros.begin(), {"Ubuntu", base::PathText(dir.path() / "Ubuntu"), base::PathText(dir.path() / "Ubuntu" / "home" / "u")});
  // The numbers have to outlive this call: Debian keeps 1 in the scan after it.
  engine.Forget();
  EXPECT_EQ(pids(), (std::set<int64_t>{(int64_t{1} << 32) | 4242, (int64_t{2} << 32) | 4242}));
}

}  // namespace
}  // namespace quillmere::agents::sessions

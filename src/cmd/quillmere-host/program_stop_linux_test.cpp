// The built program's ways out on Linux: a start that fails after its
// desktop session came up (the port is taken), a hang-up, a host killed
// outright, whose runtime folder the next start removes, a second start on
// a folder a host holds, and how soon an interrupt ends a host at each moment
// of its life.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/program_testing.h"
#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"
#include "core/proc/local_socket.h"
#include "core/protocol/kinds.h"
#include "features/mcp/call_socket.h"
#include "host/phone_testing.h"
#include "net/wire/socket.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A link port in use is found before the desktop session starts, so a failed
// start leaves no session and no runtime folder behind, and says what to do.
TEST(ProgramStop, ATakenPortFailsTheStartBeforeAnySessionStarts) {
  const base::TempDir temp("qm-program-stop-failed");
  const fs::path dir = temp.path();
  auto taken = wire::ListenTcp("0.0.0.0:0");
  ASSERT_TRUE(taken) << taken.error().message();
  const int port = (*taken)->Port();
  const pid_t host = testing::StartDesktopHost(dir, dir / "data", port);
  testing::Reaped reaped{host};
  EXPECT_EQ(testing::Wait(host, 60s), 1);
  reaped.pid = 0;
  const std::string log = testing::HostLog(dir);
  EXPECT_NE(log.find("choose another with -port"), std::string::npos) << log;
  EXPECT_TRUE(testing::RuntimeNamed(log).empty()) << "a session started before the port was checked: " << log;
}

TEST(ProgramStop, AHangUpStopsTheHostAndAKilledHostsFolderGoesAtTheNextStart) {
  const base::TempDir temp("qm-program-stop-hup");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data";
  // Killed outright, the host leaves its runtime folder behind.
  const pid_t killed = testing::StartDesktopHost(dir, data, testing::FreePort());
  testing::Reaped reaped_killed{killed};
  const auto first = testing::AwaitSession(killed, dir);
  if (first.cannot_start) GTEST_SKIP() << first.log;
  ASSERT_FALSE(first.runtime.empty()) << first.log;
  kill(killed, SIGKILL);
  EXPECT_EQ(testing::Wait(killed, 20s), -1);
  reaped_killed.pid = 0;
  EXPECT_TRUE(fs::exists(first.runtime));

  const pid_t host = testing::StartDesktopHost(dir, data, testing::FreePort());
  testing::Reaped reaped{host};
  const auto second = testing::AwaitSession(host, dir);
  ASSERT_FALSE(second.runtime.empty()) << second.log;
  // Gone by this start (or by another host's start in between: the tests run side by side).
  EXPECT_FALSE(fs::exists(first.runtime)) << "the killed host's folder is still there: " << second.log;
  EXPECT_TRUE(fs::exists(second.runtime));

  kill(host, SIGHUP);
  EXPECT_EQ(testing::Wait(host, 20s), 0) << "a hang-up stops the host as an interrupt does";
  reaped.pid = 0;
  EXPECT_FALSE(fs::exists(second.runtime)) << "the runtime folder outlived the hang-up";
}


// The running lock says a host holds the folder, whatever "running.json" says and whatever is removed in the folder:
// with the record gone or damaged, or every file taken away, a second start still finds the first host and leaves
// its sockets and record alone, and `mcp --help` still finds it and the port it serves, which the host tells it.
TEST(ProgramStop, ASecondRunOnAHeldFolderLeavesTheFirstHostAloneWhateverIsRemoved) {
  const base::TempDir temp("qm-program-stop-held");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data";
  const int port = testing::FreePort(), mcp_port = testing::FreePort();
  const pid_t host = testing::StartHost(dir, data, port, {.mcp_port = mcp_port});
  testing::Reaped reaped{host};
  const std::vector<fs::path> sockets = {data / "mcp.sock", data / "send.sock", data / "guard.sock"};
  std::vector<fs::path> made = sockets;
  made.push_back(data / "running.json");
  ASSERT_TRUE(testing::HostMade(dir, made, 20s));
  // Up, and done with its record: one that can't announce itself by mDNS writes it again.
  ASSERT_TRUE(testing::HostLogged(dir, "device(s) paired", 20s));
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  std::vector<ino_t> inodes;
  for (const fs::path& s : sockets) inodes.push_back(inode(s));

  const struct {
    const char* name;
    std::optional<std::string> record;  // none: the file is deleted
    bool all = false;                   // every file that is no socket is deleted
  } cases[] = {
      {"deleted", std::nullopt},
      {"damaged", R"({"relay":false,"po)"},
      {"its HTTP port null", base::Sprintf(R"({"relay":false,"port":%d,"mcpPort":null})", port)},
      {"every file removed", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.record) {
      ASSERT_TRUE(base::WriteFileAtomic(data / "running.json", *c.record));
    } else {
      fs::remove(data / "running.json");
    }
    if (c.all) {
      for (const auto& e : fs::directory_iterator(data)) {
        if (!e.is_socket()) fs::remove_all(e.path());
      }
    }
    // Asked with another -mcp-port than the host's: the port shown is the one the host says it serves.
    EXPECT_EQ(testing::Wait(testing::StartProgram(dir, {"-dir", data.string(), "mcp", "--help"}, "help"), 20s), 0);
    const std::string help = base::ReadFile(dir / "help.out").value_or("");
    EXPECT_EQ(help.find("isn't running"), std::string::npos) << help;
    EXPECT_EQ(help.find("Over HTTP: off"), std::string::npos) << help;
    EXPECT_NE(help.find(base::Sprintf("http://127.0.0.1:%d/mcp", mcp_port)), std::string::npos) << help;

    // On the first host's own port too: the link port of a folder held is not the second start's to check.
    EXPECT_EQ(testing::Wait(testing::StartProgram(dir,
                                                  {"-dir", data.string(), "-port", std::to_string(port), "-size",
                                                   "320x240", "-relay", "", "run"},
                                                  "second"),
                            20s),
              0);
    const std::string second = base::ReadFile(dir / "second.err").value_or("");
    EXPECT_NE(second.find("Quillmere is already running here"), std::string::npos) << second;
    for (size_t i = 0; i < sockets.size(); ++i) EXPECT_EQ(inode(sockets[i]), inodes[i]) << sockets[i];
    if (c.record) {
      EXPECT_EQ(base::ReadFile(data / "running.json").value_or(""), *c.record);
    } else {
      EXPECT_FALSE(fs::exists(data / "running.json"));
    }
    EXPECT_FALSE(mcp::RemoteCommand(mcp::SocketPath(data), "status", "", 10s).first.empty());
    for (const char* name : {"send.sock", "guard.sock"}) {
      EXPECT_TRUE(proc::local::Dial((data / name).string(), 2s)) << name;
    }
  }
  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 20s), 0);
  reaped.pid = 0;
}

// The processes that still run in the session of that runtime folder.
std::vector<std::string> LeftInSession(const std::string& runtime) {
  std::vector<std::string> left;
  const std::string mark = "XDG_RUNTIME_DIR=" + runtime + std::string(1, '\0');
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(mark) == std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    left.push_back(name + " (" + e.path().filename().string() + ")");
  }
  return left;
}

// When the interrupt comes.
enum class Moment { kPortJustOpen, kUpUnwatched, kAfterAWatcher };

struct StopCase {
  const char* name;
  Moment when;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ProgramStopAt : public ::testing::TestWithParam<StopCase> {};

// The session's programs end at their SIGTERM, well inside the grace that
// ends in SIGKILL (3 s): the shell is not held up by a screen cast still open,
// nor is the stop by the wait for the cast made ahead of the first watcher.
// A stop takes about half a second; the bound leaves room for a machine
// loaded so that everything takes three times as long.
TEST_P(ProgramStopAt, AnInterruptEndsTheHostAndItsSessionWellWithinTheGrace) {
  const base::TempDir temp("qm-program-stop-at");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data", home = dir / "home";
  fs::create_directories(home);
  const int port = testing::FreePort();
  ASSERT_GT(port, 0);
  // The sanitizer's leak check at the program's end scans all its memory,
  // which takes a loaded machine seconds: no part of the stop timed here.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string no_leak_check =
      std::string("ASAN_OPTIONS=") + (sanitizer != nullptr && *sanitizer != 0 ? sanitizer + std::string(":") : "") +
      "detect_leaks=0";
  const pid_t host = testing::StartDesktopHost(dir, data, port, {"HOME=" + home.string(), no_leak_check});
  testing::Reaped reaped{host};
  const auto session = testing::AwaitSession(host, dir);
  if (session.cannot_start) GTEST_SKIP() << session.log;
  ASSERT_FALSE(session.runtime.empty()) << session.log;
  // The link port opens just before this line.
  ASSERT_TRUE(testing::HostLogged(dir, "Pair another", 60s));
  switch (GetParam().when) {
    case Moment::kPortJustOpen: break;
    case Moment::kUpUnwatched:
      // The session made ahead for the first watcher has its stream.
      ASSERT_TRUE(testing::HostLogged(dir, "the stream's pictures come in", 30s));
      break;
    case Moment::kAfterAWatcher: {
      auto phone = testing::PairedPhone(dir, data, port, 0x51);
      ASSERT_TRUE(phone);
      ASSERT_TRUE(phone->NextOf(protocol::kHello));
      phone->Send(protocol::kClientInfo, R"({"name":"Phone","maxPixels":307200})");
      ASSERT_TRUE(phone->NextOf(protocol::kVideoFrame, 30s)) << testing::HostLog(dir);
      // The phone has gone, and the host knows it.
      phone.reset();
      ASSERT_TRUE(testing::HostLogged(dir, "host: stopped streaming to Phone", 10s));
      ASSERT_TRUE(testing::HostLogged(dir, "): ended (", 10s));
      break;
    }
  }
  const auto asked = base::Clock::now();
  kill(host, SIGINT);
  const int status = testing::Wait(host, 20s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - asked);
  reaped.pid = 0;
  RecordProperty("stop_ms", int(took.count()));
  EXPECT_EQ(status, 0) << testing::HostLog(dir);
  EXPECT_LT(took, 2s) << testing::HostLog(dir);
  EXPECT_FALSE(fs::exists(session.runtime)) << "the runtime folder outlived the host";
  EXPECT_TRUE(base::Eventually([&] { return LeftInSession(session.runtime).empty(); }))
      << "still running: " << ::testing::PrintToString(LeftInSession(session.runtime));
}

INSTANTIATE_TEST_SUITE_P(Moments, ProgramStopAt,
                         ::testing::Values(StopCase{"PortJustOpen", Moment::kPortJustOpen},
                                           StopCase{"UpUnwatched", Moment::kUpUnwatched},
                                           StopCase{"AfterAWatcher", Moment::kAfterAWatcher}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmere::cmd

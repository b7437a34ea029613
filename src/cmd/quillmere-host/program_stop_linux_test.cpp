// The built program's ways out on Linux: a start that fails after its
// desktop session came up (the port is taken), a hang-up, a host killed
// outright, whose runtime folder the next start removes, and a second start
// on a folder a host holds.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "cmd/quillmere-host/program_testing.h"
#include "mcp/call_socket.h"
#include "proc/local_socket.h"
#include "wire/socket.h"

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


// The running lock says a host holds the folder, whatever "running.json" says: with the record gone or damaged, a
// second start still finds the first host and leaves its sockets and record alone, and `mcp --help` still finds it.
TEST(ProgramStop, ASecondRunOnAHeldFolderLeavesTheFirstHostAloneWhateverItsRecordSays) {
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
  } cases[] = {
      {"deleted", std::nullopt},
      {"damaged", R"({"relay":false,"po)"},
      {"its HTTP port null", base::Sprintf(R"({"relay":false,"port":%d,"mcpPort":null})", port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.record) {
      ASSERT_TRUE(base::WriteFileAtomic(data / "running.json", *c.record));
    } else {
      fs::remove(data / "running.json");
    }
    EXPECT_EQ(testing::Wait(testing::StartProgram(dir, {"-dir", data.string(), "-mcp-port", std::to_string(mcp_port),
                                                        "mcp", "--help"},
                                                  "help"),
                            20s),
              0);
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
    EXPECT_FALSE(mcp::RemoteCommand(mcp::SocketPath(data.string()), "status", "", 10s).first.empty());
    for (const char* name : {"send.sock", "guard.sock"}) {
      EXPECT_TRUE(proc::local::Dial((data / name).string(), 2s)) << name;
    }
  }
  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 20s), 0);
  reaped.pid = 0;
}

}  // namespace
}  // namespace quillmere::cmd

// The built program's ways out on Linux: a start that fails after its
// desktop session came up (the port is taken), a hang-up, and a host killed
// outright, whose runtime folder the next start removes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "cmd/quillmere-host/program_testing.h"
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

}  // namespace
}  // namespace quillmere::cmd

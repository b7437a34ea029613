#include <process.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/temp_dir_testing.h"
#include "proc/proc.h"

namespace quillmere::proc {
namespace {

namespace fs = std::filesystem;

Command Cmd(std::string program, std::vector<std::string> args, std::string dir = "") {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.dir = std::move(dir);
  return c;
}

class WindowsGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "status.bat") << "@exit /b %1\r\n";
  }
  base::TempDir temp_{"qm-proc"};
  fs::path dir_ = temp_.path();
};

TEST_F(WindowsGroup, ProgramsAndBatchFilesReportTheirExitStatus) {
  const char* shell = std::getenv("ComSpec");
  ASSERT_NE(shell, nullptr);
  struct Case {
    Command command;
    int want;
  } cases[] = {
      {Cmd(shell, {"cmd", "/c", "exit 3"}), 3},
      {Cmd((dir_ / "status.bat").string(), {"status.bat", "7"}), 7},
      {Cmd((dir_ / "status.bat").string(), {"status.bat", "0"}, dir_.string()), 0},
  };
  for (auto& c : cases) {
    auto group = StartGroup(c.command);
    ASSERT_TRUE(group) << c.command.program << ": " << group.error().message();
    EXPECT_GT(group->Pid(), 0);
    auto status = group->Wait();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, c.want) << c.command.program;
  }
}

TEST_F(WindowsGroup, BatchFilesRefuseWhatTheInterpreterWouldMisread) {
  for (const char* arg : {"1&echo x", "1|more", "%PATH%", "a\"b", "1\nexit 2"}) {
    auto group = StartGroup(Cmd((dir_ / "status.bat").string(), {"status.bat", arg}));
    EXPECT_FALSE(group) << arg;
  }
}

TEST(WindowsSameUser, ThisProcessIsOurs) {
  EXPECT_TRUE(SameUser(::_getpid()));
  EXPECT_FALSE(SameUser(0));  // the idle process belongs to no user
}

}  // namespace
}  // namespace quillmere::proc

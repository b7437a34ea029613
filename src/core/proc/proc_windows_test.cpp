#include <windows.h>
#include <process.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "core/proc/proc.h"
#include "core/proc/run.h"
#include "core/proc/start_windows.h"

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
      {Cmd(base::PathText(dir_ / "status.bat"), {"status.bat", "7"}), 7},
      {Cmd(base::PathText(dir_ / "status.bat"), {"status.bat", "0"}, base::PathText(dir_)), 0},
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
    auto group = StartGroup(Cmd(base::PathText(dir_ / "status.bat"), {"status.bat", arg}));
    EXPECT_FALSE(group) << arg;
  }
}

TEST(WindowsSameUser, ThisProcessIsOurs) {
  EXPECT_TRUE(SameUser(::_getpid()));
  EXPECT_FALSE(SameUser(0));  // the idle process belongs to no user
}

TEST(WindowsStart, ACommandLineAsItStandsAndAFailureAsItsCallerNamesIt) {
  const char* shell = std::getenv("ComSpec");
  ASSERT_NE(shell, nullptr);
  WindowsStart start;
  start.program = shell;
  start.line = "cmd /c exit 7";
  start.flags = CREATE_NO_WINDOW;
  start.hidden = true;
  auto started = StartWindowsProcess(start);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_NE(started->Pid(), 0u);
  ASSERT_EQ(WaitForSingleObject(started->Handle(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(started->Handle(), &code));
  EXPECT_EQ(code, 7u);

  start.program = "C:\\qm-no-such-folder\\program.exe";
  start.op = "starting the test's program";
  auto none = StartWindowsProcess(start);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("starting the test's program: ")) << none.error().message();
}

// A program found by the line's first word, in the folder and with the environment it was given: 5 only when it
// finds the folder's file and the variable.
TEST(WindowsStart, ItsFolderAndEnvironmentAreTheOnesGiven) {
  base::TempDir dir{"qm-proc-start"};
  std::ofstream(dir.path() / "here.txt") << "x";
  WindowsStart start;
  start.line = "cmd /c if exist here.txt exit %QM_START_CODE%";
  start.flags = CREATE_NO_WINDOW;
  start.folder = base::PathText(dir.path());
  start.env = std::vector<std::string>{"QM_START_CODE=5"};
  if (const char* root = std::getenv("SystemRoot")) start.env->push_back(std::string("SystemRoot=") + root);
  auto started = StartWindowsProcess(start);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(WaitForSingleObject(started->Handle(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(started->Handle(), &code));
  EXPECT_EQ(code, 5u);
}

TEST(WindowsFindProgram, ANameWithoutExtensionIsAnExe) {
  std::string cmd = base::PathText(base::PathFromText(FindProgram("cmd")).filename());
  for (char& c : cmd) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(cmd, "cmd.exe");
  EXPECT_EQ(FindProgram("qm-no-such-program"), "");
}

TEST(WindowsEnvironment, ValuesOutsideTheCodePageComeAsUtf8) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"QM_PROC_ENV_TEST", L"Jos\u00e9 \u4e2d"));
  const auto env = Environment();
  SetEnvironmentVariableW(L"QM_PROC_ENV_TEST", nullptr);
  EXPECT_NE(std::find(env.begin(), env.end(), "QM_PROC_ENV_TEST=Jos\u00e9 \u4e2d"), env.end());
}

// Only wine's lost new process is tried again, and not for ever; any other
// failure is given at once, with its error kept.
TEST(WindowsStart, OnlyAStartTheLoaderLostIsTriedAgain) {
  struct Case {
    const char* name;
    std::vector<DWORD> errors;  // one per call; 0: it starts
    bool started;
    size_t calls;
    DWORD last;
  } cases[] = {
      {"at once", {0}, true, 1, 0},
      {"lost once", {ERROR_INTERNAL_ERROR, 0}, true, 2, 0},
      {"lost every time", {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, 0}, false, 3,
       ERROR_INTERNAL_ERROR},
      {"no such file", {ERROR_FILE_NOT_FOUND, 0}, false, 1, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    size_t calls = 0;
    const bool started = CreateProcessTried([&] {
      const DWORD e = c.errors[calls++];
      SetLastError(e);
      return e == 0;
    });
    EXPECT_EQ(started, c.started) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    if (!started) {
      EXPECT_EQ(GetLastError(), c.last) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillmere::proc

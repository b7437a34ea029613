/*
 * Runs RunConsoleHelper against real child processes, with this test program as its own child:
 * once listing its tests, then as a helper that hangs or fails. QM_CONSOLE_HELPER in the
 * environment tells the child which part to play.
 */
#include <windows.h>

#include <thread>

#include <gtest/gtest.h>

#include "agents/sessions/console.h"

namespace quillmere::agents::sessions {
namespace {

using namespace std::chrono_literals;

std::string Self() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, n);
}

// Stands in for a console helper that never ends or fails; runs only as the child below.
TEST(ConsoleWindowsTest, Helper) {
  char what[16] = {};
  if (GetEnvironmentVariableA("QM_CONSOLE_HELPER", what, sizeof what) == 0) GTEST_SKIP() << "only as a helper";
  if (std::string(what) == "stuck") std::this_thread::sleep_for(60s);
  FAIL() << "as asked";
}

base::Result<std::string> RunHelper(const char* what, base::Duration limit) {
  SetEnvironmentVariableA("QM_CONSOLE_HELPER", what);
  auto out = RunConsoleHelper({Self(), "--gtest_filter=ConsoleWindowsTest.Helper"}, limit);
  // Null deletes the variable. If it stayed set, Helper would fail instead of skipping when it
  // runs later in this same process, as under repeated or shuffled runs.
  SetEnvironmentVariableA("QM_CONSOLE_HELPER", nullptr);
  return out;
}

TEST(ConsoleWindowsTest, HelperOutputAndItsTimeLimit) {
  auto listed = RunConsoleHelper({Self(), "--gtest_list_tests"}, 60s);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_NE(listed->find("ConsoleWindowsTest."), std::string::npos);

  // The child sleeps 60 s, so the 300 ms limit must be what ends the wait.
  auto stuck = RunHelper("stuck", 300ms);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "the console helper took too long");
  auto failed = RunHelper("fail", 60s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the console helper failed (exit status 1)");
  EXPECT_FALSE(RunConsoleHelper({"C:\\no\\such\\helper.exe", "console-screen", "4"}, 60s));
}

}  // namespace
}  // namespace quillmere::agents::sessions

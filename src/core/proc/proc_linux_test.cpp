#include "core/proc/proc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/eventually_testing.h"
#include "core/base/log_capture.h"

namespace quillmere::proc {
namespace {

using namespace std::chrono_literals;


// Whether the process is gone (or only a zombie waiting for its reaper).
bool Gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool GoneWithin(int pid, std::chrono::milliseconds limit) {
  return base::Eventually([&] { return Gone(pid); }, limit);
}

Command Cmd(std::string program, std::vector<std::string> args) {
  Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  return cmd;
}

TEST(SameUserTest, OwnProcessIsOurs) { EXPECT_TRUE(SameUser(::getpid())); }

TEST(SameUserTest, UnreadableOwnerIsRefusedAndLoggedOnce) {
  std::vector<std::string> lines;
  {
    base::LogCapture log;
    EXPECT_FALSE(SameUser(-5));
    EXPECT_FALSE(SameUser(0x3FFFFFFF));  // beyond any process id
    lines = log.lines();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("proc: who runs process -5 can't be read"), std::string::npos) << lines[0];
}

TEST(SameUserTest, AnotherUsersProcessIsNotOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_FALSE(SameUser(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(GroupTest, RunsWithStreamsAndFolder) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  Command cmd = Cmd("/bin/sh", {"sh", "-c", "pwd; echo $0-$1", "a b"});
  cmd.dir = "/tmp";
  cmd.out = out[1];
  auto group = StartGroup(cmd);
  ASSERT_TRUE(group) << group.error().message();
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  auto status = group->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(text, "/tmp\na b-\n");
}

TEST(GroupTest, ExitStatusAndStartFailure) {
  auto group = StartGroup(Cmd("/bin/sh", {"sh", "-c", "exit 3"}));
  ASSERT_TRUE(group);
  EXPECT_EQ(*group->Wait(), 3);

  auto missing = StartGroup(Cmd("/nonexistent/program", {"program"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/program: no such file or directory");
}

TEST(GroupTest, KillEndsTheProgramAndItsChildren) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  Command cmd = Cmd("/bin/sh", {"sh", "-c", "sleep 100 & echo $!; wait"});
  cmd.out = out[1];
  auto group = StartGroup(cmd);
  ASSERT_TRUE(group) << group.error().message();
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const int grandchild = std::stoi(line);
  EXPECT_EQ(::getpgid(grandchild), group->Pid()) << "the child's children stay in its group";

  group->Kill();
  EXPECT_EQ(*group->Wait(), -1);
  EXPECT_TRUE(GoneWithin(grandchild, 5s));
  group->Kill();  // again, after the wait: harmless
}

TEST(GroupTest, DroppingARunningGroupEndsIt) {
  int pid;
  {
    auto group = StartGroup(Cmd("/bin/sleep", {"sleep", "100"}));
    ASSERT_TRUE(group);
    pid = group->Pid();
  }
  EXPECT_TRUE(Gone(pid));
}

TEST(GroupTest, EndsWithTheHost) {
  // A stand-in host starts a group and dies without ending it.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    ::close(report[0]);
    auto group = StartGroup(Cmd("/bin/sleep", {"sleep", "100"}));
    const int pid = group ? group->Pid() : 0;
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(0);  // no destructors: the group is left running
  }
  ::close(report[1]);
  int pid = 0;
  ASSERT_EQ(::read(report[0], &pid, sizeof pid), ssize_t(sizeof pid));
  ::close(report[0]);
  ::waitpid(host, nullptr, 0);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(GoneWithin(pid, 5s));
}

}  // namespace
}  // namespace quillmere::proc

// The worker's stop on Linux: the reading end of a pipe its parent holds,
// waited on by the shared loop.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/log_capture.h"
#include "core/base/loop.h"
#include "core/base/temp_dir_testing.h"
#include "platform/windows/winsvc/service.h"

namespace quillmere::winsvc {
namespace {

using namespace std::chrono_literals;

// Far longer than a wait that works takes: only a broken one waits it out.
constexpr base::Duration kPrompt = 10s;

StartedArgs StopOn(uint64_t fd) { return StartedArgs{.words = {}, .handles = {{"parent", 1}, {"stop", fd}}}; }

// Whether the pipe's reading end is gone: its writing end then says so.
bool ReaderGone(int writer) {
  pollfd p{writer, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Stopped, WhatTheParentDoesEndsTheWait) {
  struct Case {
    const char* name;
    bool byte;  // a byte on the pipe, else the parent's end of it closes
  };
  for (const Case& c : {Case{"a byte", true}, Case{"the parent's end", false}}) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const base::Context stop = Stopped(StopOn(uint64_t(p[0])));
    EXPECT_FALSE(stop.Done()) << c.name;
    if (c.byte) {
      ASSERT_EQ(::write(p[1], "x", 1), 1);
    } else {
      ::close(p[1]);
    }
    EXPECT_FALSE(stop.SleepFor(kPrompt)) << c.name << ": the wait went on";
    // The reading end is let go with the wait.
    if (c.byte) {
      EXPECT_TRUE(base::Eventually([&] { return ReaderGone(p[1]); })) << c.name;
      ::close(p[1]);
    }
  }
}

TEST(Stopped, AFileInThePipesPlaceEndsTheWaitAsItsReadDid) {
  const base::TempDir temp("qm-winsvc-stop");
  const std::string path = (temp.path() / "stop").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const base::Context stop = Stopped(StopOn(uint64_t(fd)));
  EXPECT_FALSE(stop.SleepFor(kPrompt));
}

// The worker's own end (its work over) ends the wait too, and no thread is left waiting.
TEST(Stopped, AStopFromThisSideEndsTheWaitAndLeavesNoThread) {
  (void)base::Loop::Shared();  // its threads are there before the count
  const size_t before = Threads();
  int p[3][2];
  std::vector<base::Context> stops;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(pipe2(p[i], O_CLOEXEC), 0);
    stops.push_back(Stopped(StopOn(uint64_t(p[i][0]))));
  }
  EXPECT_EQ(Threads(), before);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(stops[i].Done());
    stops[i].Cancel();
    EXPECT_TRUE(base::Eventually([&] { return ReaderGone(p[i][1]); }, kPrompt)) << i;
    ::close(p[i][1]);
  }
}

// A number from the command line that is no descriptor stops at once, and
// one past an int's range is not cut down to another (1 << 32 | 1 would be stdout).
TEST(Stopped, ANumberThatIsNoDescriptorStopsAtOnce) {
  const base::LogCapture logs;
  for (uint64_t fd : {(uint64_t{1} << 32) | 1, uint64_t{1} << 24}) {
    const base::Context stop = Stopped(StopOn(fd));
    EXPECT_TRUE(stop.Done()) << fd;
    EXPECT_TRUE(logs.Has("the stop descriptor " + std::to_string(fd))) << fd;
  }
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
  EXPECT_EQ(::fcntl(STDOUT_FILENO, F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace quillmere::winsvc

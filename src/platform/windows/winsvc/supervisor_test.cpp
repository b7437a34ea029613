#include "platform/windows/winsvc/supervisor.h"

#include <deque>
#include <future>

#include <gtest/gtest.h>

#include "core/base/log_capture.h"

namespace quillmere::winsvc {
namespace {

using namespace std::chrono_literals;

struct FakeChild : Child {
  FakeChild(uint32_t s, uint32_t p, std::vector<std::string>* log) : session(s), pid(p), log(log) {}
  uint32_t Session() const override { return session; }
  uint32_t Pid() const override { return pid; }
  std::optional<uint32_t> Ended() override { return code; }
  void End() override { log->push_back("end " + std::to_string(pid)); }
  uint32_t session, pid;
  std::optional<uint32_t> code;
  std::vector<std::string>* log;
};

struct FakeConsole : Console {
  uint32_t ActiveSession() override { return session; }
  base::Result<std::unique_ptr<Child>> Launch(uint32_t s) override {
    if (!failures.empty()) {
      auto e = failures.front();
      failures.pop_front();
      log.push_back("failed in " + std::to_string(s));
      return base::Fail(e);
    }
    auto c = std::make_unique<FakeChild>(s, ++pid, &log);
    last = c.get();
    log.push_back("launch " + std::to_string(pid) + " in " + std::to_string(s));
    return std::unique_ptr<Child>(std::move(c));
  }
  uint32_t session = 1;
  uint32_t pid = 100;
  std::deque<std::string> failures;
  FakeChild* last = nullptr;
  std::vector<std::string> log;
};

class SupervisorTest : public ::testing::Test {
 protected:
  base::Clock::time_point now{std::chrono::hours(1000)};
  FakeConsole console;
  std::vector<int> exits;
  Supervisor sup{console, [this] { return now; }, [this](int status) { exits.push_back(status); }};
  // Passes once a second for the time.
  void For(base::Duration d) {
    for (auto until = now + d; now < until; now += 1s) sup.Pass();
  }
  size_t Launches() const {
    return std::count_if(console.log.begin(), console.log.end(), [](auto& l) { return l.starts_with("launch"); });
  }
};

TEST_F(SupervisorTest, AQuickEndWaitsThreeSecondsALongRunStartsAgainAtOnce) {
  base::LogCapture logs;
  sup.Pass();
  ASSERT_EQ(console.log, (std::vector<std::string>{"launch 101 in 1"}));
  now += 2s;
  console.last->code = 1;
  sup.Pass();  // ended after 2 s: the next start is 3 s from now
  EXPECT_FALSE(sup.Running());
  For(3s);
  EXPECT_EQ(Launches(), 1u);
  sup.Pass();
  EXPECT_EQ(Launches(), 2u);

  now += 30s;
  console.last->code = 0;
  sup.Pass();  // a good run is started again in the same pass
  EXPECT_EQ(Launches(), 3u);
  EXPECT_TRUE(logs.Has("service: the host in session 1 ended (code 1) after 2s"));
  EXPECT_TRUE(logs.Has("service: the host in session 1 ended (code 0) after 30s"));
  EXPECT_TRUE(logs.Has("service: the host runs in session 1 (pid 103)"));
}

TEST_F(SupervisorTest, TheHostFollowsTheConsoleAndWaitsWhileThereIsNone) {
  base::LogCapture logs;
  sup.Pass();
  console.session = 2;
  sup.Pass();
  EXPECT_EQ(console.log, (std::vector<std::string>{"launch 101 in 1", "end 101", "launch 102 in 2"}));
  console.session = kNoSession;
  For(5s);
  EXPECT_FALSE(sup.Running());
  EXPECT_TRUE(logs.Has("service: the screen moved from session 1 to session 2"));
  EXPECT_TRUE(logs.Has("service: the screen moved from session 2 to none"));
  console.session = 3;
  sup.Pass();
  EXPECT_TRUE(sup.Running());
}

TEST_F(SupervisorTest, AFailedStartIsTriedAgainAfterTwoSeconds) {
  base::LogCapture logs;
  console.failures = {"nobody's token", "still nothing"};
  sup.Pass();
  now += 1s;
  sup.Pass();
  EXPECT_EQ(console.log, (std::vector<std::string>{"failed in 1"}));
  now += 1s;
  sup.Pass();
  now += 2s;
  sup.Pass();
  EXPECT_EQ(console.log, (std::vector<std::string>{"failed in 1", "failed in 1", "launch 101 in 1"}));
  EXPECT_TRUE(logs.Has("service: nobody's token (again in 2 s)"));
}

TEST_F(SupervisorTest, ANewBuildEndsTheServiceProcess) {
  base::LogCapture logs;
  sup.Pass();
  now += 1h;
  console.last->code = kNewBuild;
  sup.Pass();
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_EQ(Launches(), 1u);
  EXPECT_TRUE(logs.Has("service: a new build is in place: starting again on it"));
  EXPECT_TRUE(logs.Has("service: the host in session 1 ended (code 75) after 1h0m0s"));
}

TEST(WakeTest, OneWakeUpIsHeldAndTheRestDropped) {
  Wake wake;
  auto stop = base::Context::Background().Child();
  wake.Signal();
  wake.Signal();
  const auto before = base::Clock::now();
  EXPECT_TRUE(wake.WaitUntil(before + 1h, stop));   // the pending one
  EXPECT_TRUE(wake.WaitUntil(base::Clock::now() + 10ms, stop));  // the tick; the second signal was dropped
  EXPECT_GE(base::Clock::now() - before, 10ms);
  auto waiting = std::async(std::launch::async, [&] { return wake.WaitUntil(base::Clock::now() + 1h, stop); });
  stop.Cancel();
  EXPECT_FALSE(waiting.get());
}

TEST(RanForTest, CompactMinutesAndSeconds) {
  EXPECT_EQ(RanFor(65s), "1m5s");
  EXPECT_EQ(RanFor(1400ms), "1s");
  EXPECT_EQ(RanFor(0s), "0s");
  EXPECT_EQ(RanFor(3h + 2s), "3h0m2s");
}

}  // namespace
}  // namespace quillmere::winsvc

#include "platform/linux/desktop/keep.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/base/log_capture.h"

namespace quillmere::desktop {
namespace {

using namespace std::chrono_literals;

// Helpers that run for scripted times on a made-up clock.
struct Script {
  base::Clock::time_point now{};
  std::deque<std::optional<base::Duration>> runs;  // nothing: the start fails
  std::vector<base::Duration> waits;
  int starts = 0;
  base::Context stop = base::Context::Background().Child();

  class Run : public KeptRun {
   public:
    Run(Script* s, base::Duration d) : s_(s), d_(d) {}
    std::string Wait() override {
      s_->now += d_;
      if (s_->runs.empty()) s_->stop.Cancel();  // the desktop stops while the last one runs
      return "exit status 1";
    }

   private:
    Script* s_;
    base::Duration d_;
  };

  KeepHooks Hooks() {
    KeepHooks h;
    h.start = [this]() -> base::Result<std::unique_ptr<KeptRun>> {
      ++starts;
      auto next = runs.front();
      runs.pop_front();
      if (!next) {
        if (runs.empty()) stop.Cancel();
        return base::Fail("no such program");
      }
      return std::unique_ptr<KeptRun>(std::make_unique<Run>(this, *next));
    };
    h.now = [this] { return now; };
    h.wait = [this](base::Duration d) {
      waits.push_back(d);
      now += d;
      return !stop.Done();
    };
    return h;
  }
};

TEST(Keep, BacksOffWhileFailingFastAndStartsAfreshAfterALongRun) {
  base::LogCapture log;
  Script s;
  for (int i = 0; i < 8; ++i) s.runs.push_back(100ms);
  s.runs.push_back(std::chrono::minutes(2));
  s.runs.push_back(std::nullopt);  // a start that fails waits the same way
  s.runs.push_back(1s);
  KeepRunning("helper", s.Hooks(), s.stop);
  const std::vector<base::Duration> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 1s, 2s};
  EXPECT_EQ(s.waits, want);
  EXPECT_EQ(s.starts, 11) << "the run during which the desktop stopped is not started again";
  EXPECT_TRUE(log.Has("desktop: helper stopped (exit status 1); starting it again in 1s"));
  EXPECT_TRUE(log.Has("desktop: helper: no such program"));
}

TEST(Keep, AStopDuringAWaitEndsTheLoop) {
  Script s;
  s.runs = {100ms, 100ms, 100ms};
  auto hooks = s.Hooks();
  hooks.wait = [&](base::Duration d) {
    s.waits.push_back(d);
    return false;
  };
  KeepRunning("helper", hooks, s.stop);
  EXPECT_EQ(s.starts, 1);
  EXPECT_EQ(s.waits.size(), 1u);
}

}  // namespace
}  // namespace quillmere::desktop

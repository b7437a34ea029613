/*
 * Tests a strand-based service: posted handlers, timers, spawned tasks and queued blocking work.
 * Results come out through promises, events and atomics, and Drain serves as a barrier so the test
 * thread can read plain variables that handlers wrote. Several tests hold a task or handler at a
 * known point before calling Stop, then check what had ended by the time it returned.
 */
#include "core/base/service.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/event.h"
#include "core/base/eventually_testing.h"

namespace quillmere::base {
namespace {

using namespace std::chrono_literals;

// Waits on the strand for everything posted before.
void Drain(Service& s) {
  // Call this from off the strand: a handler waiting here would keep the later one, which sets the
  // promise, from starting.
  std::promise<void> done;
  s.Post([&] { done.set_value(); });
  done.get_future().wait();
}

TEST(Service, PostedWorkRunsInOrderOneAtATimeOnTheStrand) {
  Loop loop(4);
  Service s(loop);
  std::vector<int> seen;  // strand state: no lock
  // These are atomic because they must still count correctly if handlers do overlap, which is the
  // very failure they detect.
  std::atomic<int> inside{0}, overlapped{0}, off_strand{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        s.Post([&, t, i] {
          // fetch_add returns the value before the addition, so anything but 0 means another
          // handler is still short of its fetch_sub.
          if (inside.fetch_add(1) != 0) ++overlapped;
          if (!s.OnStrand()) ++off_strand;
          // Packs poster and step into one number: step 17 of poster 2 is 2017, taken apart again
          // below by / 1000 and % 1000.
          seen.push_back(t * 1000 + i);
          inside.fetch_sub(1);
        });
      }
    });
  }
  // The posters must be done before Drain posts, or its handler could run ahead of some of their
  // work.
  for (auto& p : posters) p.join();
  Drain(s);
  EXPECT_EQ(overlapped.load(), 0);
  EXPECT_EQ(off_strand.load(), 0);
  ASSERT_EQ(seen.size(), 1000u);
  // Each poster's work keeps its order.
  std::vector<int> last(4, -1);
  for (int v : seen) {
    // Starting from -1 lets step 0 pass. Strict growth together with the total of 1000 also shows
    // that no step ran twice; the order between posters is left open.
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
  EXPECT_FALSE(s.OnStrand());
}

TEST(Service, TimersRunByTheirDeadlinesAndARearmOrCancelReplacesTheRun) {
  Loop loop(2);
  Service s(loop);
  Timer late(s), early(s), rearmed(s), cancelled(s);
  std::vector<std::string> ran;
  std::promise<void> done;
  // All arming sits in one handler, so nothing else on the strand can run between an Arm and the
  // re-arm or Cancel that replaces it, however slow the machine.
  s.Post([&] {
    late.Arm(30ms, [&] {
      ran.push_back("late");
      done.set_value();
    });
    early.Arm(1ms, [&] { ran.push_back("early"); });
    rearmed.Arm(2ms, [&] { ran.push_back("rearmed first"); });
    rearmed.Arm(10ms, [&] { ran.push_back("rearmed"); });
    cancelled.Arm(5ms, [&] { ran.push_back("cancelled"); });
    cancelled.Cancel();
    EXPECT_TRUE(late.Armed());
    EXPECT_FALSE(cancelled.Armed());
  });
  // The timer with the longest deadline sets the promise, so the shorter ones are due before this
  // wait ends.
  done.get_future().wait();
  Drain(s);
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "rearmed", "late"}));
  s.Post([&] { EXPECT_FALSE(late.Armed()); });
  Drain(s);
}

TEST(Service, ATimerRearmedFromItsOwnHandlerKeepsTicking) {
  Loop loop(1);
  Service s(loop);
  Timer tick(s);
  int ticks = 0;
  std::promise<void> done;
  // The type is spelled out because a lambda declared with auto could not name itself in its own
  // initializer.
  std::function<void()> fn = [&] {
    // Runs 1 and 2 arm the timer again and run 3 does not, so the count must stay at 3; a further
    // run would raise it.
    if (++ticks == 3) {
      done.set_value();
      return;
    }
    tick.Arm(1ms, fn);
  };
  s.Post([&] { tick.Arm(1ms, fn); });
  done.get_future().wait();
  Drain(s);
  EXPECT_EQ(ticks, 3);
}

TEST(Service, StopJoinsEveryTaskAndNothingRunsAfterIt) {
  Loop loop(2);
  std::atomic<int> ended{0}, late{0};
  Event started_all;
  std::atomic<int> started{0};
  // Held by pointer so that the test can destroy the service while the loop lives on, and then
  // look for late runs.
  auto s = std::make_unique<Service>(loop);
  auto distant = std::make_unique<Timer>(*s);
  std::mutex mu;
  std::condition_variable_any cv;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(s->Spawn([&](std::stop_token stop) {
      // Only the eighth task to start sets the event, so Stop is called with all eight begun.
      if (++started == 8) started_all.Set();
      std::unique_lock lock(mu);
      // The predicate never holds, so only the stop request can end this wait.
      cv.wait(lock, stop, [] { return false; });  // blocks until Stop
      ++ended;
      s->Post([&] { ++late; });  // comes too late to run
    }));
  }
  s->Post([&] { distant->Arm(1h, [&] { ++late; }); });
  ASSERT_TRUE(started_all.WaitFor(Context::Background(), 10s));
  s->Stop();
  EXPECT_EQ(ended.load(), 8);
  EXPECT_EQ(s->Tasks(), 0u);
  EXPECT_TRUE(s->Stopping());
  EXPECT_TRUE(s->context().Done());
  EXPECT_FALSE(s->Spawn([&](std::stop_token) { ++late; }));
  s->Post([&] { ++late; });
  // The timer goes first because it was built on the service.
  distant.reset();
  s.reset();
  // Anything the loop still had for it has run (or been dropped) by now.
  std::promise<void> flushed;
  // Posted straight to the loop, as the service no longer exists.
  boost::asio::post(loop.io(), [&] { flushed.set_value(); });
  flushed.get_future().wait();
  EXPECT_EQ(late.load(), 0);
}

TEST(Service, StopEndsTasksWokenByItEveryTime) {
  // A task that its stop wakes leaves its wait while Stop may still be running
  // the wake-up on its own thread; round after round, neither may be left waiting.
  Loop loop(1);
  for (int round = 0; round < 200; ++round) {
    Service s(loop);
    Event waiting;
    auto wait = [&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // Set before the wait begins, so Stop may get in between; the wait checks the token first
      // and then returns at once, so that request isn't lost.
      waiting.Set();
      cv.wait(lock, stop, [] { return false; });
    };
    // Even rounds cover Spawn and odd rounds cover Work, 100 of each.
    if (round % 2 == 0) {
      ASSERT_TRUE(s.Spawn(wait));
    } else {
      s.Work(wait);
    }
    ASSERT_TRUE(waiting.WaitFor(Context::Background(), 10s));
    // Stop has to come before the round ends: the task uses the event, which is destroyed before
    // the service.
    s.Stop();
    ASSERT_EQ(s.Tasks(), 0u) << "round " << round;
  }
}

TEST(Service, BlockingWorkKeepsItsOrderOffTheStrandAndHoldsNoTaskWhenDone) {
  Loop loop(2);
  Service s(loop);
  std::vector<int> done;  // touched by one work item at a time
  std::atomic<int> on_strand{0};
  Event last;
  for (int i = 0; i < 50; ++i) {
    s.Work([&, i](std::stop_token) {
      if (s.OnStrand()) ++on_strand;
      done.push_back(i);
      if (i == 49) last.Set();
    });
  }
  ASSERT_TRUE(last.WaitFor(Context::Background(), 10s));
  EXPECT_EQ(on_strand.load(), 0);
  ASSERT_EQ(done.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(done[i], i);
  // The worker ends once the queue is empty.
  EXPECT_TRUE(Eventually([&] { return s.Tasks() == 0; }));
  // Work queued behind a step that blocks until Stop never starts.
  std::atomic<bool> second{false};
  Event blocking;
  s.Work([&](std::stop_token stop) {
    blocking.Set();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });  // blocks until Stop
  });
  s.Work([&](std::stop_token) { second = true; });
  // Makes sure the first step is already blocking, so Stop finds the second one still queued
  // behind it.
  ASSERT_TRUE(blocking.WaitFor(Context::Background(), 10s));
  s.Stop();
  EXPECT_FALSE(second.load());
  EXPECT_EQ(s.Tasks(), 0u);
}

TEST(Service, ATimerArmedFromATaskRunsItsStepAsBlockingWork) {
  Loop loop(2);
  Service s(loop);
  Timer later(s), cancelled(s);
  std::promise<bool> ran;
  std::atomic<bool> wrong{false};
  s.Work([&](std::stop_token) {
    cancelled.ArmWork(1ms, [&](std::stop_token) { wrong = true; });
    cancelled.CancelWork();
    // Hands the strand check out through the promise; false means the step ran off the strand.
    later.ArmWork(5ms, [&](std::stop_token) { ran.set_value(s.OnStrand()); });
  });
  EXPECT_FALSE(ran.get_future().get());
  Drain(s);
  EXPECT_FALSE(wrong.load());
}

TEST(Service, StopWaitsForTheHandlerOnTheStrand) {
  Loop loop(2);
  Service s(loop);
  std::promise<void> entered;
  std::atomic<bool> release{false}, finished{false};
  s.Post([&] {
    entered.set_value();
    while (!release.load()) std::this_thread::yield();
    finished.store(true);
  });
  // Without this wait Stop could come before the handler has begun, and there would be nothing to
  // wait for.
  entered.get_future().wait();
  std::thread stopper([&] { s.Stop(); });
  // Only gives the stopper a chance to enter Stop first; the expected result is the same in either
  // order.
  std::this_thread::yield();
  release.store(true);
  stopper.join();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace quillmere::base

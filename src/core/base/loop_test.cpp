/*
 * Holds a handler open while another thread ends its Lifetime, then checks that work scheduled
 * later is refused. The second test asks OnLoop from both sides.
 */
#include "core/base/loop.h"

#include <atomic>
#include <future>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace quillmere::base {
namespace {

using namespace std::chrono_literals;

TEST(Lifetime, EndWaitsForARunningHandlerAndStopsTheQueuedOnes) {
  Loop loop(2);
  auto life = std::make_unique<Lifetime>();
  std::promise<void> entered;
  std::atomic<bool> release{false}, finished{false}, late{false};
  boost::asio::post(loop.io(), life->Guard([&] {
    entered.set_value();
    while (!release.load()) std::this_thread::yield();
    finished.store(true);
  }));
  // End must start with the handler already inside; otherwise it could refuse the handler, and
  // finished would stay false.
  entered.get_future().wait();
  std::thread ender([&] { life->End(); });
  std::this_thread::sleep_for(20ms);
  release.store(true);
  ender.join();
  EXPECT_TRUE(finished.load());  // End returned only after the running handler did
  // The wait still completes, but the guard's Enter returns false, so fn is not called.
  After(loop.io().get_executor(), 0ms, *life, [&] { late.store(true); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(late.load());
}

TEST(Loop, TellsItsOwnThreads) {
  Loop loop(1);
  std::promise<bool> on;
  boost::asio::post(loop.io(), [&] { on.set_value(loop.OnLoop()); });
  EXPECT_TRUE(on.get_future().get());
  EXPECT_FALSE(loop.OnLoop());
}

}  // namespace
}  // namespace quillmere::base

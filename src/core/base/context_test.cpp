#include "core/base/context.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/base/event.h"
#include "core/base/queue.h"

namespace quillmere::base {
namespace {

using std::chrono::milliseconds;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::Background();
  Context child = root.Child();
  Context grandchild = child.WithTimeout(std::chrono::hours(1));
  EXPECT_TRUE(root.Err());
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().error().Is(ErrCanceled()));
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineEndsWaits) {
  Context ctx = Context::Background().WithTimeout(milliseconds(30));
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(ctx.Err().error().Is(ErrDeadlineExceeded()));
  // A child's deadline is never later than its parent's.
  EXPECT_LE(ctx.WithTimeout(std::chrono::hours(1)).deadline(), ctx.deadline());
}

TEST(Context, CancelWakesASleeper) {
  Context ctx = Context::Background().Child();
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(20));
    ctx.Cancel();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(10)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  t.join();
}

TEST(Event, SetOnceSeenByAll) {
  Event e;
  EXPECT_FALSE(e.WaitFor(Context::Background(), milliseconds(1)));
  EXPECT_TRUE(e.Set());
  EXPECT_FALSE(e.Set());
  EXPECT_TRUE(e.WaitFor(Context::Background()));
}

TEST(Queue, BoundedAndCancellable) {
  Queue<int> q(2);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_FALSE(q.Push(3));
  Context ctx = Context::Background().Child();
  EXPECT_EQ(q.Pop(ctx), 1);
  EXPECT_EQ(q.Pop(ctx), 2);
  EXPECT_EQ(q.Pop(ctx, milliseconds(5)), std::nullopt);
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(10));
    ctx.Cancel();
  });
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  t.join();
  q.Close();
  EXPECT_FALSE(q.Push(4));
}

}  // namespace
}  // namespace quillmere::base

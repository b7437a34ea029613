// A TCP dial to an address that never answers ends when its context does,
// long before its own timeout.

#include <future>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "net/wire/socket.h"
#include "net/wire/unanswered_linux_testing.h"

namespace quillmere::wire {
namespace {

using namespace std::chrono_literals;

TEST(DialTcp, EndsWhenItsContextEnds) {
  testing::Unanswered nobody;
  const base::Context before = base::Context::Background().Child();
  before.Cancel();
  EXPECT_TRUE(DialTcp(before, nobody.address(), 1h).error().Is(base::ErrCanceled()));

  // Cancelled while its SYN goes unanswered.
  const base::Context ctx = base::Context::Background().Child();
  auto dial = std::async(std::launch::async, [&] { return DialTcp(ctx, nobody.address(), 1h); });
  EXPECT_TRUE(base::Eventually([&] { return nobody.Dialled(); }, 10s)) << "the dial never started";
  ctx.Cancel();
  auto r = dial.get();
  ASSERT_FALSE(r) << "the listener took it";
  EXPECT_TRUE(r.error().Is(base::ErrCanceled())) << r.error().message();

  // The context's deadline, sooner than the dial's own, ends it as a timeout.
  auto late = DialTcp(base::Context::Background().WithTimeout(50ms), nobody.address(), 1h);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::ErrTimeout())) << late.error().message();
}

}  // namespace
}  // namespace quillmere::wire

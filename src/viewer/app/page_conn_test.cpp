/*
 * Drives a PageConn over the fake socket to pin two things: what a full queue does to its senders,
 * and that a queued close lets earlier messages out first.
 */
#include "viewer/app/page_conn.h"

#include "core/base/log_capture.h"
#include "viewer/app/app_testing.h"

namespace quillmere::viewer::app::testing {
namespace {

using namespace std::chrono_literals;

TEST(PageConnTest, AStalledPageDropsMessagesAfterTheWaitWithOneLineEach) {
  base::LogCapture log;
  FakePage page({.capacity = 2, .room_wait = 20ms, .write_limit = 5s});
  {
    std::lock_guard lock(page.io->mu);
    page.io->stall = true;
  }
  // One is being written, two wait; the next finds no room.
  ASSERT_TRUE(page.conn->Queue(true, "m"));
  // The writer must hold the first message before more are queued; otherwise that one and the next
  // would fill the capacity of 2 and the third would be refused.
  ASSERT_TRUE(base::Eventually([&] { return page.conn->Waiting() == 0; }));
  ASSERT_TRUE(page.conn->Queue(true, "m"));
  ASSERT_TRUE(page.conn->Queue(true, "m"));
  // The stalled write lasts up to 5 s, far beyond the 20 ms each sender waits, so no room appears
  // during these two calls.
  EXPECT_FALSE(page.conn->Queue(true, "late"));
  EXPECT_FALSE(page.conn->Queue(false, "later"));
  size_t lines = 0;
  for (const auto& l : log.lines()) lines += l.find("viewer: the page isn't reading; dropping a message") != std::string::npos;
  EXPECT_EQ(lines, 2u);
  // Closed: refused without a word.
  page.conn->Close();
  EXPECT_FALSE(page.conn->Queue(true, "after"));
  EXPECT_EQ(log.lines().size(), lines);
}

TEST(PageConnTest, ACloseAfterTheQueueWritesWhatCameBeforeIt) {
  FakePage page;
  page.conn->SendJson({{"t", "replaced"}});
  page.conn->CloseAfterQueued();
  // Refused whether the writer has reached the close item yet or not.
  EXPECT_FALSE(page.conn->Queue(true, "too late"));
  EXPECT_TRUE(base::Eventually([&] { return page.Closed(); }));
  const auto written = page.Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].data, R"({"t":"replaced"})");
  EXPECT_EQ(page.io->close_code, 1000);
}

}  // namespace
}  // namespace quillmere::viewer::app::testing

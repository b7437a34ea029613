// The bus loop on a private session bus: it runs a connection's signals,
// stops when asked, and ends without ending the process when the bus goes.

#include "platform/linux/desktop/bus_loop_linux.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>

#include "core/base/eventually_testing.h"
#include "core/base/log_capture.h"
#include "platform/linux/desktop/private_bus_testing.h"

namespace quillmere::desktop {
namespace {

using namespace std::chrono_literals;

// Waits up to 5 s for the condition.
template <class Fn>
bool Soon(Fn fn) {
  return base::Eventually(fn, 5s);
}

class BusLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = bus_.Start(); !why.empty()) GTEST_SKIP() << why;
  }
  std::unique_ptr<sdbus::IConnection> Connect() {
    auto c = bus_.Connector()();
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  PrivateBus bus_{"qm-bus-loop"};
};

TEST_F(BusLoopTest, RunsSignalsUntilStopped) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  { BusLoop at_once(*conn, "test"); }  // stopped before its thread entered the loop

  std::atomic<int> heard{0}, closed{0};
  auto match = conn->addMatch("type='signal',interface='test.Loop'", [&](sdbus::Message&) { ++heard; });
  BusLoop loop(*conn, "test", [&] { ++closed; });
  auto sender = Connect();
  ASSERT_TRUE(sender);
  auto obj = sdbus::createObject(*sender, "/test");
  obj->registerSignal("Ping").onInterface("test.Loop");
  obj->finishRegistration();
  obj->emitSignal("Ping").onInterface("test.Loop");
  EXPECT_TRUE(Soon([&] { return heard.load() == 1; }));
  loop.Stop();
  loop.Stop();
  EXPECT_FALSE(loop.Closed());
  EXPECT_EQ(closed.load(), 0);
}

TEST_F(BusLoopTest, EndsAndSaysSoWhenTheBusGoesAway) {
  struct Case {
    const char* name;
    bool daemon_dies;  // else the connection's socket is shut under it
  };
  for (const Case& c : {Case{"its socket was shut", false}, Case{"its daemon died", true}}) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    auto conn = Connect();
    ASSERT_TRUE(conn);
    std::atomic<int> closed{0};
    BusLoop loop(*conn, "test", [&] { ++closed; });
    if (c.daemon_dies) {
      bus_.Stop();
    } else {
      ASSERT_EQ(::shutdown(conn->getEventLoopPollData().fd, SHUT_RDWR), 0);
    }
    EXPECT_TRUE(Soon([&] { return loop.Closed(); }));
    EXPECT_EQ(closed.load(), 1);
    EXPECT_TRUE(log.Has("test: the session bus closed: ")) << testing::PrintToString(log.lines());
    loop.Stop();
  }
}

}  // namespace
}  // namespace quillmere::desktop

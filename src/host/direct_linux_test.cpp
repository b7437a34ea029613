// A phone linked through the fake relay moves onto a direct path between
// two homes behind NAT while the picture streams; the failures stay on the
// relay.

#include <gtest/gtest.h>

#include "core/base/log_capture.h"
#include "core/protocol/kinds.h"
#include "host/direct_move_testing.h"

namespace quillmere::host {
namespace {

using namespace std::chrono_literals;
using testing::MoveScene;
using testing::Nat;

class DirectMove : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = direct::testing::Unavailable()) GTEST_SKIP() << *why;
    if (std::system("command -v turnserver >/dev/null 2>&1") != 0) GTEST_SKIP() << "turnserver (coturn) is not installed";
  }
  base::LogCapture log_;
};

TEST_F(DirectMove, APictureStreamMovesWithEveryFrameOnce) {
  Durations waits;
  waits.limits_kept = 1s;
  MoveScene scene(Nat::kEasy, Nat::kEasy, waits);
  ASSERT_TRUE(scene.ok());
  ASSERT_TRUE(scene.Link());
  scene.Watch();
  ASSERT_TRUE(scene.Run(1s));
  ASSERT_GT(scene.seen.frames, 20);
  auto moved = scene.Move();
  ASSERT_TRUE(moved.st) << moved.st.error().message();
  EXPECT_TRUE(scene.screen->Rates().empty());  // the relay's limits stay for a while
  ASSERT_TRUE(scene.Run(2s));
  EXPECT_EQ(scene.seen.out_of_order, 0);
  EXPECT_GT(scene.seen.frames, 120);
  EXPECT_TRUE(log_.WaitFor("host: the picture to Pocket")) << "the limits were not lifted";
  EXPECT_EQ(scene.screen->Rates(), std::vector<int>{15000});
  auto& path = static_cast<DirectPathOf<direct::Path>&>(*moved.path).path();
  EXPECT_EQ(path.GetStats().remote, "srflx");
  EXPECT_GT(path.GetStats().recv, 0u);
  // Records both ways over the direct path.
  scene.phone->Send(protocol::kPing, "abcdefgh");
  bool pong = false;
  for (int i = 0; i < 200 && !pong; ++i) {
    auto r = scene.phone->Next(1s);
    ASSERT_TRUE(r);
    pong = r->kind == protocol::kPong;
    scene.Take(*r);
  }
  EXPECT_TRUE(pong);
}

TEST_F(DirectMove, BehindASymmetricNatTheLinkStaysOnTheRelay) {
  Durations waits;
  waits.direct_budget = 2s;
  MoveScene scene(Nat::kEasy, Nat::kSymmetric, waits);
  ASSERT_TRUE(scene.ok());
  ASSERT_TRUE(scene.Link());
  scene.Watch();
  ASSERT_TRUE(scene.Run(500ms));
  auto moved = scene.Move();
  ASSERT_FALSE(moved.st);
  EXPECT_TRUE(log_.WaitFor("link Pocket"));
  bool failed = false;
  for (const auto& l : log_.lines()) {
    failed = failed || l.find("direct: failed (no path within 2s); the link stays on the relay") != std::string::npos;
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(moved.st.error().message(), "the host gave up: {\"why\":\"no path within 2s\"}");
  // The picture goes on over the relay.
  const int64_t before = scene.seen.frames;
  ASSERT_TRUE(scene.Run(1s));
  EXPECT_GT(scene.seen.frames, before + 20);
  EXPECT_EQ(scene.seen.out_of_order, 0);
}

}  // namespace
}  // namespace quillmere::host

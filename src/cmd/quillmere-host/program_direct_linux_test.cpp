// The built program moves a phone's relayed link onto the direct path: the
// Linux program, and the Windows program under wine where the Windows run
// names it. Every record comes once and in order across the move; a punch
// that finds no path, or a phone that gives up, leaves the link on the relay.

#include <gtest/gtest.h>

#include "cmd/quillmere-host/program_direct_testing.h"
#include "core/protocol/kinds.h"

namespace quillmere::cmd {
namespace {

using namespace std::chrono_literals;
using testing::Build;
using testing::ProgramScene;

class ProgramDirect : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    build_ = GetParam() == "windows" ? testing::WindowsBuild() : testing::LinuxBuild();
    if (!build_) {
      GTEST_SKIP() << (GetParam() == "windows" ? "QM_WINDOWS_PROGRAM names no Windows program (scripts/test-windows.sh does)"
                                               : "the program is not built");
    }
    own_ = testing::OwnAddress();
    if (!own_) GTEST_SKIP() << "this machine has no address a direct path may offer";
  }

  // The program is up and the phone linked; HELLO offers the direct path.
  void Start(ProgramScene& scene) {
    ASSERT_TRUE(scene.ok()) << scene.Log();
    auto caps = scene.Link();
    ASSERT_TRUE(caps) << scene.Log();
    EXPECT_NE(std::find(caps->begin(), caps->end(), "direct"), caps->end());
    scene.StartPings();
    ASSERT_TRUE(scene.Pongs(50)) << scene.Log();
  }

  std::optional<Build> build_;
  std::optional<direct::Endpoint> own_;
};

TEST_P(ProgramDirect, TheLinkMovesWithEveryRecordOnce) {
  ProgramScene scene(*build_);
  Start(scene);
  if (HasFatalFailure()) return;
  auto moved = scene.Move(*own_);
  ASSERT_TRUE(moved.st) << moved.st.error().message() << "\n" << scene.Log();
  ASSERT_TRUE(scene.Pongs(500)) << scene.Log();
  EXPECT_EQ(scene.pings.out_of_order, 0);
  auto& path = static_cast<host::DirectPathOf<direct::Path>&>(*moved.path).path();
  EXPECT_EQ(path.GetStats().remote, "host");
  EXPECT_GT(path.GetStats().recv, 0u);
  // After the move a new offer is refused: the link is direct already.
  scene.phone->Send(protocol::kDirectOffer, "{}");
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    auto r = scene.phone->Next(2s);
    ASSERT_TRUE(r) << scene.Log();
    if (r->kind == protocol::kDirectAnswer) {
      EXPECT_EQ(base::AsText(r->payload()), R"({"no":"direct","v":1})");
      refused = true;
    }
    scene.Take(*r);
  }
  EXPECT_TRUE(refused);
}

TEST_P(ProgramDirect, APunchThatFindsNoPathLeavesTheLinkOnTheRelay) {
  ProgramScene scene(*build_);
  Start(scene);
  if (HasFatalFailure()) return;
  // An offer whose one candidate nobody answers: the host punches toward it
  // for its whole budget and gives up.
  direct::Description offer;
  offer.fp.fill(0x5a);
  offer.cands.push_back({direct::Endpoint::V4(198, 51, 100, 7, 9), "host"});
  scene.phone->Send(protocol::kDirectOffer, offer.Marshal());
  bool answered = false, gave_up = false;
  const auto until = base::Clock::now() + 40s;
  while (!gave_up && base::Clock::now() < until) {
    auto r = scene.phone->Next(2s);
    if (!r) {
      ASSERT_TRUE(scene.phone->last_error.Is(base::ErrTimeout())) << scene.Log();
      continue;
    }
    answered = answered || r->kind == protocol::kDirectAnswer;
    if (r->kind == protocol::kDirectGiveUp) {
      // The host's budget or the path's own attempt, both 10 s, ends it.
      EXPECT_NE(base::AsText(r->payload()).find("no path"), std::string::npos) << base::AsText(r->payload());
      gave_up = true;
    }
    scene.Take(*r);
  }
  EXPECT_TRUE(answered);
  ASSERT_TRUE(gave_up) << scene.Log();
  // The records go on over the relay, in order.
  ASSERT_TRUE(scene.Pongs(200)) << scene.Log();
  EXPECT_EQ(scene.pings.out_of_order, 0);
  EXPECT_NE(scene.Log().find("direct: failed (no path"), std::string::npos) << scene.Log();
  EXPECT_NE(scene.Log().find("the link stays on the relay"), std::string::npos) << scene.Log();
}

TEST_P(ProgramDirect, APhoneThatGivesUpKeepsTheLinkOnTheRelay) {
  ProgramScene scene(*build_);
  Start(scene);
  if (HasFatalFailure()) return;
  direct::Description offer;
  offer.fp.fill(0x5a);
  offer.cands.push_back({direct::Endpoint::V4(198, 51, 100, 7, 9), "host"});
  scene.phone->Send(protocol::kDirectOffer, offer.Marshal());
  bool answered = false;
  for (int i = 0; i < 2000 && !answered; ++i) {
    auto r = scene.phone->Next(2s);
    ASSERT_TRUE(r) << scene.Log();
    answered = r->kind == protocol::kDirectAnswer;
    scene.Take(*r);
  }
  ASSERT_TRUE(answered);
  scene.phone->Send(protocol::kDirectGiveUp, R"({"why":"the phone moved on"})");
  ASSERT_TRUE(scene.Pongs(200)) << scene.Log();
  EXPECT_EQ(scene.pings.out_of_order, 0);
  // A second offer is tried again: the first attempt is over.
  auto moved = scene.Move(*own_);
  ASSERT_TRUE(moved.st) << moved.st.error().message() << "\n" << scene.Log();
  ASSERT_TRUE(scene.Pongs(200)) << scene.Log();
  EXPECT_EQ(scene.pings.out_of_order, 0);
  EXPECT_NE(scene.Log().find("direct: the client gave up (the phone moved on); the link stays on the relay"),
            std::string::npos)
      << scene.Log();
}

INSTANTIATE_TEST_SUITE_P(Builds, ProgramDirect, ::testing::Values("linux", "windows"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quillmere::cmd

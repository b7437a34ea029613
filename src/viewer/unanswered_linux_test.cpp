// Nothing of the viewer waits for a TCP address that never answers once it
// has no use for it: a stopped link ends at once, and the dials that lost a
// first-answer race end with it.

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "net/wire/socket.h"
#include "net/wire/unanswered_linux_testing.h"
#include "viewer/race.h"
#include "viewer/viewer_testing.h"

namespace quillmere::viewer {
namespace {

using namespace std::chrono_literals;

class Unanswered : public testing::HostAndViewer {
 protected:
  base::TaskGroup tasks_;
};

TEST_F(Unanswered, AStoppedLinkDoesNotWaitForItsDial) {
  wire::testing::Unanswered nobody;
  Host entry;
  entry.id = std::string(32, 'c');
  entry.name = "Far PC";
  entry.key = std::string(64, '7');
  entry.addresses = {"127.0.0.1"};
  entry.port = nobody.port();
  ASSERT_TRUE(viewer_->Save(entry));
  LinkOptions o = testing::FastOptions();
  o.path = PathSetting::kDirectOnly;
  o.timings.tcp_dial = 1h;  // a dial that outlived the stop would hold the test up past its limit
  o.timings.race_timeout = 1h;
  testing::Owner owner;
  auto link = Link::New(entry.id, *viewer_, owner, std::move(o));
  link->Start();
  EXPECT_TRUE(base::Eventually([&] { return nobody.Dialled(); }, 10s)) << "never dialled";
  link->Stop(false);
  EXPECT_EQ(owner.offline, 0);
  EXPECT_EQ(owner.States().back().phase, kConnecting);
}

TEST_F(Unanswered, TheLosersOfTheFirstAnswerEndWithIt) {
  wire::testing::Unanswered nobody;
  auto answers = wire::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(answers);
  const std::string good = "127.0.0.1:" + std::to_string((*answers)->Port());
  // The unanswered address is dialled first, the other 200 ms later.
  auto first = FirstTCP(base::Context::Background(), {nobody.address(), good}, 1h, tasks_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->address, good);
  (void)first->f->Close();
  tasks_.Wait();  // the unanswered dial was given up when the other won
}

}  // namespace
}  // namespace quillmere::viewer

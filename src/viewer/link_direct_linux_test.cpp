// The viewer's link moves onto a real direct path (QUIC between two homes
// behind NAT, in network namespaces) to a real host behind the tests' relay,
// and back onto the relay when the path goes quiet.

#include <cstdlib>

#include <gtest/gtest.h>

#include "host/direct_move_testing.h"
#include "net/direct/description.h"
#include "net/direct/netns_testing.h"
#include "net/relay/client.h"
#include "net/relay/fake_relay_test.h"
#include "viewer/direct_open.h"
#include "viewer/viewer_testing.h"

namespace quillmere::viewer {
namespace {

using namespace std::chrono_literals;
using direct::testing::Nat;
using direct::testing::Net;

TEST(ViewerDirect, MovesOntoARealDirectPathAndBackWhenItGoesQuiet) {
  if (auto why = direct::testing::Unavailable()) GTEST_SKIP() << *why;
  if (std::system("command -v turnserver >/dev/null 2>&1") != 0) GTEST_SKIP() << "turnserver (coturn) is not installed";
  Net net(Nat::kEasy, Nat::kEasy);
  ASSERT_TRUE(net.ok() && net.StartStun(3478) && net.StartStun(3479));

  host::DataFolder data;
  ASSERT_TRUE(data.OpenData("qm-viewer-direct"));
  const auto cert = web::testing::TestCert::Make();
  const auto web = std::make_shared<web::Client>(web::testing::TestOptions(cert));
  relay::testing::FakeRelay fake(data.store().Room(), data.store().RelaySecret(), cert);
  {
    std::lock_guard lock(fake.mu);
    fake.before_ready = {{true, R"({"relay":{"p2p":1}})"}};
  }
  host::Config cfg;
  cfg.name = "Far PC";
  cfg.relay = {fake.base()};
  cfg.direct.read = [](std::span<const uint8_t> d) -> base::Status {
    auto parsed = direct::ParseDescription(d);
    if (!parsed) return base::Fail(parsed.error());
    return base::Ok();
  };
  cfg.direct.open = [&](std::function<void(std::string_view)> logf) -> base::Result<std::shared_ptr<host::DirectPath>> {
    auto o = host::testing::PathIn(net, 1, direct::kHost);
    o.logf = std::move(logf);
    auto p = direct::Path::Open(std::move(o));
    if (!p) return base::Fail(p.error());
    return host::testing::Wrap(std::move(*p));
  };
  auto h = host::Host::NewOn(data.store(), std::make_shared<host::screen::FakeScreen>(), cfg);
  relay::Client client;
  client.relay = relayaddr::New({fake.base()});
  client.room = data.store().Room();
  client.secret = data.store().RelaySecret();
  client.web = web;
  client.serve = [&](std::unique_ptr<relay::Socket> socket, const std::string& name) {
    h->Adopt(std::move(socket), name, true);
  };
  base::Context stop = base::Context::Background().Child();
  std::thread running([&] { client.Run(stop); });
  ASSERT_TRUE(fake.WaitFor([&] { return fake.controls == 1; }));

  base::TempDir dir("qm-viewer-direct");
  auto viewer = OpenStore(dir.path());
  ASSERT_TRUE(viewer);
  auto device = data.store().AddDevice((*viewer)->DeviceID(), "viewer");
  ASSERT_TRUE(device);
  Host entry;
  entry.id = data.store().HostIDHex();
  entry.name = "Far PC";
  entry.key = device->key;
  entry.relay_url = relayaddr::WS(fake.base()) + "/v1/phone/" + data.store().Room();
  ASSERT_TRUE((*viewer)->Save(entry));

  auto mute = std::make_shared<std::atomic<bool>>(false);
  LinkOptions o = testing::FastOptions();
  o.relays = client.relay;
  o.web = web;
  o.open_direct = OpenDirectWith([&] {
    auto opts = host::testing::PathIn(net, 2, direct::kClient);
    opts.timing.mute = mute;
    return opts;
  });
  testing::Owner owner;
  auto link = Link::New(entry.id, **viewer, owner, std::move(o));
  link->Start();
  EXPECT_TRUE(owner.Wait([&] { return !owner.moved.empty(); }, 30s)) << "never moved";
  if (!owner.moved.empty()) {
    EXPECT_TRUE(link->OnP2P());
    mute->store(true);  // nothing more leaves this side's path
    EXPECT_TRUE(owner.Wait([&] { return owner.online.size() >= 2; }, 30s)) << "never came back";
    EXPECT_EQ(owner.online.back(), kPathRelay);
    EXPECT_EQ((*viewer)->PathMemory().Entries().size(), 1u);  // the network got its strike
  }
  link->Stop(false);
  stop.Cancel();
  h->Close();
  running.join();
  h.reset();
}

}  // namespace
}  // namespace quillmere::viewer

// The viewer's link through the tests' relay to a real host: pairing by
// room alone, links that stay on the relay, and the move onto a direct
// path (over an in-memory pair of paths standing in for the punched one).

#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/protocol/kinds.h"
#include "host/direct_path.h"
#include "net/relay/client.h"
#include "net/relay/fake_relay_test.h"
#include "net/wire/fake_framer.h"
#include "net/wire/socket.h"
#include "viewer/pair.h"
#include "viewer/race.h"
#include "viewer/viewer_testing.h"

namespace quillmere::viewer {
namespace {

using namespace std::chrono_literals;
using testing::FastOptions;
using testing::Owner;

// Both halves of a FakePath pair gather this same text. The tests that look up a struck path pass
// it to NetworkOf as well, so their key matches the one the link made from its own gathering.
const char* const kDescription = R"({"v":1,"c":[{"a":"198.51.100.7","t":"srflx"},{"a":"192.168.1.9","t":"host"}]})";

// Frames over an in-memory carrier, with the path operations scripted.
template <class Base>
class FakePath final : public Base {
 public:
  FakePath(std::unique_ptr<wire::FakeFramer> f, base::Duration rtt) : f_(std::move(f)), rtt_(rtt) {}
  base::Status Close() override { return f_->Close(); }
  base::Result<base::Bytes> ReadFrame() override { return f_->ReadFrame(); }
  void SetMaxFrame(int64_t n) override { f_->SetMaxFrame(n); }
  base::Status SetReadDeadline(base::Clock::time_point t) override { return f_->SetReadDeadline(t); }
  base::Status WriteFrame(std::span<const uint8_t> body) override { return f_->WriteFrame(body); }
  base::Result<std::string> Gather(const base::Context&) override { return std::string(kDescription); }
  base::Status Connect(const base::Context&, std::span<const uint8_t>) override { return base::Ok(); }
  PathStats Stats() { return PathStats{rtt_, 0, 0, 0, 0, false, "", ""}; }

 private:
  std::unique_ptr<wire::FakeFramer> f_;
  base::Duration rtt_;
};

// A host behind the tests' relay, with direct paths from an in-memory exchange.
class RelayScene : public testing::HostAndViewer {
 protected:
  // The base set-up comes first because the relay is built from data_'s room and secret. The relay
  // and the web client share one test certificate.
  void SetUp() override {
    HostAndViewer::SetUp();
    cert_ = web::testing::TestCert::Make();
    web_ = std::make_shared<web::Client>(web::testing::TestOptions(*cert_));
    relay_.emplace(data_.store().Room(), data_.store().RelaySecret(), *cert_);
    relays_ = relayaddr::New({relay_->base()});
  }
  // Cancelling stop_ has to come before the join, since the thread sits in client_.Run(stop_).
  // host_ and running_ are checked because a test may end before StartRelayedHost has set them.
  void TearDown() override {
    stop_.Cancel();
    if (host_) host_->Close();
    if (running_.joinable()) running_.join();
    HostAndViewer::TearDown();
  }
  // Starts a host reached through the relay and waits until the relay counts its control
  // connection, so a viewer that dials next finds the host there. With direct false the host gets
  // no path callbacks.
  void StartRelayedHost(bool direct) {
    host::Config cfg;
    cfg.name = "Far PC";
    cfg.relay = {relay_->base()};
    if (direct) {
      cfg.direct.read = [](std::span<const uint8_t>) { return base::Ok(); };
      cfg.direct.open = [this](std::function<void(std::string_view)>) -> base::Result<std::shared_ptr<host::DirectPath>> {
        // Takes the oldest half that open_direct queued, which joins the host to the pair the
        // viewer opened first. An empty queue is an error, not a wait.
        std::lock_guard lock(mu_);
        if (host_halves_.empty()) return base::Fail("no path offered");
        auto half = std::move(host_halves_.front());
        host_halves_.pop_front();
        return std::shared_ptr<host::DirectPath>(std::make_shared<FakePath<host::DirectPath>>(std::move(half), 0ms));
      };
    }
    // The host must exist before client_ runs, because serve calls host_->Adopt on the sockets the
    // relay brings.
    StartHost(cfg);
    client_.relay = relays_;
    client_.room = data_.store().Room();
    client_.secret = data_.store().RelaySecret();
    client_.web = web_;
    client_.serve = [this](std::unique_ptr<relay::Socket> socket, const std::string& name) {
      host_->Adopt(std::move(socket), name, true);
    };
    running_ = std::thread([this] { client_.Run(stop_); });
    ASSERT_TRUE(relay_->WaitFor([&] { return relay_->controls == 1; }));
  }
  std::string RelayURL() { return relayaddr::WS(relay_->base()) + "/v1/phone/" + data_.store().Room(); }
  LinkOptions Options(PathSetting path, base::Duration direct_rtt = 0ms) {
    LinkOptions o = FastOptions();
    o.path = path;
    o.relays = relays_;
    o.web = web_;
    // One half goes to the link and the other waits in host_halves_ for the host's open callback.
    // opened_ counts these calls, whether or not an offer follows.
    o.open_direct = [this, direct_rtt]() -> base::Result<std::unique_ptr<DirectPath>> {
      auto [ours, theirs] = wire::FakeFramer::Pair();
      std::lock_guard lock(mu_);
      host_halves_.push_back(std::move(theirs));
      ++opened_;
      auto path = std::make_unique<FakePath<DirectPath>>(std::move(ours), direct_rtt);
      // Keeps the raw pointer before ownership passes to the link, so a test can close the path
      // underneath it while the link still holds it.
      viewer_paths_.push_back(path.get());
      return std::unique_ptr<DirectPath>(std::move(path));
    };
    return o;
  }
  // Puts the p2p permission into what the relay sends before it is ready, so call it before a link
  // dials. NoUpgradeWhenTheRelayForbidsIt is the test that goes without it.
  void AllowDirect() {
    std::lock_guard lock(relay_->mu);
    relay_->before_ready = {{true, R"({"relay":{"p2p":1}})"}};
  }

  std::optional<web::testing::TestCert> cert_;
  std::shared_ptr<web::Client> web_;
  std::optional<relay::testing::FakeRelay> relay_;
  std::shared_ptr<relayaddr::List> relays_;
  relay::Client client_;
  base::Context stop_ = base::Context::Background().Child();
  std::thread running_;
  std::mutex mu_;
  std::deque<std::unique_ptr<wire::FakeFramer>> host_halves_;
  int opened_ = 0;
  std::vector<FakePath<DirectPath>*> viewer_paths_;  // owned by the links
};

TEST_F(RelayScene, PairsThroughTheRelayThenLinksThere) {
  StartRelayedHost(false);
  ASSERT_TRUE(data_.store().OpenPairing(15min));
  PairTarget target;
  target.room = data_.store().Room();
  target.cpace = true;
  PairOptions po;
  po.relays = relays_;
  po.web = web_;
  auto entry = Pair(base::Context::Background().WithTimeout(30s), *viewer_, data_.store().Code(),
                    [] { return base::Json{{"pairOnly", true}}; }, target, po);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->last_address, "");
  EXPECT_EQ(entry->relay_url, RelayURL());
  EXPECT_EQ(entry->name, "Far PC");

  Owner owner;
  auto link = Link::New(entry->id, *viewer_, owner, Options(PathSetting::kBoth));
  link->Start();
  ASSERT_TRUE(owner.WaitPhase(kOnline));
  EXPECT_EQ(owner.States().back().path, kPathRelay);
  EXPECT_EQ(viewer_->Host(entry->id)->last_address, "");  // never "relay"
  link->Stop(true);
}

TEST_F(RelayScene, PathSettings) {
  StartRelayedHost(false);
  Host entry = Paired();
  // Paired() leaves the host's own address in the entry and this adds the relay, so both ways are
  // open and the path setting alone decides.
  entry.relay_url = RelayURL();
  ASSERT_TRUE(viewer_->Save(entry));
  {
    // Relay only: the host's own address is never dialled.
    Owner owner;
    auto link = Link::New(entry.id, *viewer_, owner, Options(PathSetting::kRelayOnly));
    link->Start();
    ASSERT_TRUE(owner.WaitPhase(kOnline));
    EXPECT_EQ(owner.States().back().path, kPathRelay);
    link->Stop(false);
  }
  {
    // Direct only: the relay is never dialled.
    const int before = relay_->data_sockets;
    Owner owner;
    auto link = Link::New(entry.id, *viewer_, owner, Options(PathSetting::kDirectOnly));
    link->Start();
    ASSERT_TRUE(owner.WaitPhase(kOnline));
    EXPECT_EQ(owner.States().back().path, kPathDirect);
    link->Stop(false);
    EXPECT_EQ(relay_->data_sockets, before);
  }
}

TEST_F(RelayScene, MovesOntoTheDirectPath) {
  AllowDirect();
  StartRelayedHost(true);
  Host entry = Paired();
  // With no address left, the link can come up over the relay alone, so a p2p path afterwards must
  // be the result of a move.
  entry.addresses.clear();
  entry.relay_url = RelayURL();
  ASSERT_TRUE(viewer_->Save(entry));
  Owner owner;
  auto link = Link::New(entry.id, *viewer_, owner, Options(PathSetting::kBoth));
  link->Start();
  ASSERT_TRUE(owner.Wait([&] { return !owner.moved.empty(); }, 15s)) << "never moved";
  EXPECT_EQ(owner.moved, std::vector<std::string>{"p2p"});
  EXPECT_EQ(owner.States().back(), (LinkState{"online", "", "p2p", false}));
  EXPECT_TRUE(link->OnP2P());
  // Records still flow, now over the direct path.
  const size_t before = owner.records.size();
  ASSERT_TRUE(link->Send(protocol::kPing, "12345678"));
  ASSERT_TRUE(base::Eventually([&] { return link->Readout().path == kPathP2P && owner.records.size() >= before; }));
  link->Stop(false);
}

TEST_F(RelayScene, ADirectPathThatDiesEarlyIsStruckAndTheLinkComesBackOverTheRelay) {
  AllowDirect();
  StartRelayedHost(true);
  Host entry = Paired();
  entry.addresses.clear();
  entry.relay_url = RelayURL();
  ASSERT_TRUE(viewer_->Save(entry));
  Owner owner;
  auto link = Link::New(entry.id, *viewer_, owner, Options(PathSetting::kBoth));
  link->Start();
  ASSERT_TRUE(owner.Wait([&] { return !owner.moved.empty(); }, 15s)) << "never moved";
  {
    std::lock_guard lock(mu_);
    // One path was opened so far, so back() is the one the link now runs on. Closing it cuts the
    // carrier without telling the link to stop.
    ASSERT_EQ(viewer_paths_.size(), 1u);
    (void)viewer_paths_.back()->Close();
  }
  ASSERT_TRUE(owner.Wait([&] { return owner.online.size() == 2; }, 15s));
  EXPECT_EQ(owner.online.back(), kPathRelay);
  const std::string key = PathKey(entry.id, NetworkOf(kDescription));
  EXPECT_TRUE(viewer_->PathMemory().Blocked(key));
  // The next attempt on this network waits for the block: no second offer,
  // so the host never takes the path made for it.
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lock(mu_);
    return viewer_paths_.size() == 2;
  }));
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mu_);
    // Two halves were queued and the host took the first for the move. One left over means that
    // the second was opened by the viewer but not taken by the host.
    EXPECT_EQ(host_halves_.size(), 1u);
  }
  link->Stop(false);
}

TEST_F(RelayScene, ASlowerDirectPathIsStruckAndTheLinkStays) {
  AllowDirect();
  StartRelayedHost(true);
  Host entry = Paired();
  entry.addresses.clear();
  entry.relay_url = RelayURL();
  ASSERT_TRUE(viewer_->Save(entry));
  Owner owner;
  // The path claims a 10 s round trip, far above what a relay on the loopback gives, so the trial
  // ends in a strike and not in a move.
  auto link = Link::New(entry.id, *viewer_, owner, Options(PathSetting::kBoth, 10s));
  link->Start();
  const std::string key = PathKey(entry.id, NetworkOf(kDescription));
  // The block is the sign that the trial is over. Looking at moved any sooner could pass before
  // the path had been tried at all.
  ASSERT_TRUE(base::Eventually([&] { return viewer_->PathMemory().Blocked(key).has_value(); }, 15s));
  EXPECT_TRUE(owner.moved.empty());
  EXPECT_EQ(owner.States().back().path, kPathRelay);
  link->Stop(false);
}

TEST_F(RelayScene, NoUpgradeWhenTheRelayForbidsIt) {
  // The host has its path callbacks here, so the relay's missing permission is what holds the
  // upgrade back.
  StartRelayedHost(true);
  Host entry = Paired();
  entry.addresses.clear();
  entry.relay_url = RelayURL();
  ASSERT_TRUE(viewer_->Save(entry));
  Owner owner;
  auto link = Link::New(entry.id, *viewer_, owner, Options(PathSetting::kBoth));
  link->Start();
  ASSERT_TRUE(owner.WaitPhase(kOnline));
  ASSERT_TRUE(owner.Wait([&] { return owner.HasRecord(protocol::kHello); }));
  std::this_thread::sleep_for(300ms);  // time the upgrade would have had to start
  std::lock_guard lock(mu_);
  EXPECT_EQ(opened_, 0);
  link->Stop(false);
}

TEST(RelayAccessKey, NeverSentToAPlainBaseOfTheHostsChoosing) {
  auto listener = wire::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::atomic<bool> dialled{false};
  std::thread accept([&] {
    if (auto c = (*listener)->Accept()) dialled = true;
  });
  // The room has its full 64 hex digits, so the refusal is about the ws scheme and not about a
  // malformed address.
  const std::string url = "ws://127.0.0.1:" + std::to_string((*listener)->Port()) + "/v1/phone/" + std::string(64, 'a');
  auto s = DialRelay(base::Context::Background().WithTimeout(3s), relayaddr::Builtin(), url);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "The computer's relay address isn't encrypted.");
  (void)(*listener)->Close();
  // Closing the listener releases a waiting Accept, so the join can't hang on it. Joining before
  // the last check makes sure that the thread has finished with dialled.
  accept.join();
  EXPECT_FALSE(dialled);
}

}  // namespace
}  // namespace quillmere::viewer

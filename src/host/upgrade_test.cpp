// The host's side of the direct-path upgrade over relayed links in memory,
// with paths of the tests' own.

#include "host/upgrade.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/base/eventually_testing.h"
#include "core/base/log_capture.h"
#include "core/protocol/kinds.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"
#include "net/wire/fake_framer.h"

namespace quillmere::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Text(const wire::Opened& r) { return std::string(base::AsText(r.payload())); }

const std::string kDesc = R"({"v":1,"fp":")" + std::string(64, 'a') + R"(","c":[{"a":"192.0.2.1","p":5,"t":"host"}],"nat":"easy"})";

// A path whose Connect does as the test says, and whose frames go to a
// twin in memory once connected.
class FakePath final : public DirectPath {
 public:
  explicit FakePath(std::unique_ptr<wire::FakeFramer> f) : f_(std::move(f)) {}
  base::Result<std::string> Gather(const base::Context&) override { return kDesc; }
  base::Status Connect(const base::Context& wait, std::span<const uint8_t>) override {
    std::unique_lock lock(mu);
    wait.Wait(cv, lock, [&] { return outcome.has_value(); });
    if (!outcome) return base::Fail(wait.Err().error());
    if (take) f_ = take();
    return *outcome;
  }
  void Answer(base::Status st) {
    std::lock_guard lock(mu);
    outcome = std::move(st);
    cv.notify_all();
  }
  base::Status Close() override {
    closed = true;
    return f_->Close();
  }
  base::Result<base::Bytes> ReadFrame() override { return f_->ReadFrame(); }
  void SetMaxFrame(int64_t n) override { f_->SetMaxFrame(n); }
  base::Status SetReadDeadline(base::Clock::time_point t) override { return f_->SetReadDeadline(t); }
  base::Status WriteFrame(std::span<const uint8_t> body) override { return f_->WriteFrame(body); }

  std::atomic<bool> closed{false};
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<base::Status> outcome;
  // The phone's side: its end of the host's path, once the host has one.
  std::function<std::unique_ptr<wire::FakeFramer>()> take;

 private:
  std::unique_ptr<wire::FakeFramer> f_;
};

class UpgradeTest : public ::testing::Test, protected DataFolder {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenData("qm-upgrade"));
    Config cfg;
    cfg.name = "Studio PC";
    cfg.os_version = "12";
    cfg.waits.direct_budget = 400ms;
    cfg.waits.switch_wait = 1s;
    cfg.waits.limits_kept = 200ms;
    cfg.waits.relay_grace = 50ms;
    cfg.direct.read = [](std::span<const uint8_t> d) -> base::Status {
      if (base::AsText(d).find("\"fp\"") == std::string_view::npos) return base::Fail("description: no fp");
      return base::Ok();
    };
    cfg.direct.open = [this](std::function<void(std::string_view)>) -> base::Result<std::shared_ptr<DirectPath>> {
      auto [ours, theirs] = wire::FakeFramer::Pair();
      auto p = std::make_shared<FakePath>(std::move(ours));
      std::lock_guard lock(mu_);
      host_paths_.push_back(p);
      phone_ends_.push_back(std::move(theirs));
      cv_.notify_all();
      return std::shared_ptr<DirectPath>(p);
    };
    host_ = Host::NewOn(*store_, std::make_shared<screen::FakeScreen>(), cfg);
    ASSERT_TRUE(host_->Listen("127.0.0.1:0"));
    // One known device, paired over the link port.
    auto phone = PairedPhone(*store_, host_->ListeningPort(), 7);
    ASSERT_TRUE(phone);
  }
  void TearDown() override {
    host_->Close();
    for (auto& t : serving_) t.join();
    host_.reset();
  }

  // A relayed link of the known device, or a pairing one.
  std::unique_ptr<Phone> Relayed(bool pairing = false) {
    auto [ours, theirs] = wire::FakeFramer::Pair();
    serving_.emplace_back([this, f = std::shared_ptr<wire::FakeFramer>(std::move(ours))]() mutable {
      host_->Serve(std::unique_ptr<wire::Framer>(new Forward(f)), "relay", true);
    });
    auto phone = std::make_unique<Phone>(std::move(theirs));
    wire::DeviceId id{};
    id.fill(7);
    if (pairing) {
      EXPECT_TRUE(store_->OpenPairing(15min));
      id.fill(9);
      auto hs = wire::ClientHandshake::WithCode(id, store_->Code());
      EXPECT_TRUE(phone->Link(*hs));
      EXPECT_TRUE(phone->NextOf(protocol::kHello));
      return phone;
    }
    auto key = store_->Device(id)->key;
    auto hs = wire::ClientHandshake::KnownDevice(id, base::HexDecode(key).value());
    EXPECT_TRUE(phone->Link(*hs));
    EXPECT_TRUE(phone->NextOf(protocol::kHello));
    return phone;
  }

  // An offer once the last attempt has ended: the host sends its give-up
  // just before it lets go of the attempt, so a prompt offer may find it busy.
  std::optional<wire::Opened> OfferAgain(Phone& phone) {
    for (int i = 0; i < 100; ++i) {
      phone.Send(protocol::kDirectOffer, kDesc);
      auto a = phone.NextOf(protocol::kDirectAnswer);
      if (!a || Text(*a) != R"({"no":"busy","v":1})") return a;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::shared_ptr<FakePath> HostPath(size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return host_paths_.size() > i; });
    return host_paths_.size() > i ? host_paths_[i] : nullptr;
  }

  // The phone's own path: already connected to the host's i-th path.
  std::shared_ptr<FakePath> PhonePath(size_t i) {
    auto p = std::make_shared<FakePath>(nullptr);
    p->take = [this, i] {
      HostPath(i);
      std::lock_guard lock(mu_);
      return std::move(phone_ends_[i]);
    };
    p->Answer(base::Ok());
    return p;
  }

  // A FakeFramer shared with the test.
  struct Forward final : wire::Framer {
    explicit Forward(std::shared_ptr<wire::FakeFramer> f) : f(std::move(f)) {}
    base::Status Close() override { return f->Close(); }
    base::Result<base::Bytes> ReadFrame() override { return f->ReadFrame(); }
    void SetMaxFrame(int64_t n) override { f->SetMaxFrame(n); }
    base::Status SetReadDeadline(base::Clock::time_point t) override { return f->SetReadDeadline(t); }
    base::Status WriteFrame(std::span<const uint8_t> b) override { return f->WriteFrame(b); }
    std::shared_ptr<wire::FakeFramer> f;
  };

  base::LogCapture log_;
  std::unique_ptr<Host> host_;
  std::vector<std::thread> serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakePath>> host_paths_;
  std::vector<std::unique_ptr<wire::FakeFramer>> phone_ends_;
};

TEST_F(UpgradeTest, Refusals) {
  auto port = Phone::Dial(host_->ListeningPort());
  wire::DeviceId id{};
  id.fill(7);
  auto hs = wire::ClientHandshake::KnownDevice(id, base::HexDecode(store_->Device(id)->key).value());
  ASSERT_TRUE(port->Link(*hs));
  ASSERT_TRUE(port->NextOf(protocol::kHello));
  auto pairing = Relayed(true);
  for (Phone* p : {port.get(), pairing.get()}) {
    p->Send(protocol::kDirectOffer, kDesc);
    auto a = p->NextOf(protocol::kDirectAnswer);
    ASSERT_TRUE(a);
    EXPECT_EQ(Text(*a), R"({"no":"off","v":1})");
  }
  EXPECT_TRUE(log_.WaitFor("link relay: direct: not trying (off)"));

  // A bad offer is given back, even when the host would have been busy.
  auto phone = Relayed();
  phone->Send(protocol::kDirectOffer, kDesc);
  auto first = phone->NextOf(protocol::kDirectAnswer);
  ASSERT_TRUE(first);
  EXPECT_EQ(Text(*first), kDesc);
  phone->Send(protocol::kDirectOffer, "{}");
  auto bad = phone->NextOf(protocol::kDirectGiveUp);
  ASSERT_TRUE(bad);
  EXPECT_EQ(Text(*bad), R"({"why":"the offer: description: no fp"})");
  phone->Send(protocol::kDirectOffer, kDesc);
  auto busy = phone->NextOf(protocol::kDirectAnswer);
  ASSERT_TRUE(busy);
  EXPECT_EQ(Text(*busy), R"({"no":"busy","v":1})");
}

TEST_F(UpgradeTest, FailuresLeaveTheLinkOnTheRelay) {
  auto phone = Relayed();
  // Connecting runs out of its budget.
  phone->Send(protocol::kDirectOffer, kDesc);
  auto up = phone->NextOf(protocol::kDirectGiveUp);
  ASSERT_TRUE(up);
  EXPECT_EQ(Text(*up), R"({"why":"no path within 400ms"})");
  EXPECT_TRUE(HostPath(0)->closed);
  EXPECT_TRUE(log_.Has("link relay: direct: failed (no path within 400ms); the link stays on the relay"));

  // The phone never switches.
  ASSERT_TRUE(OfferAgain(*phone));
  HostPath(1)->Answer(base::Ok());
  up = phone->NextOf(protocol::kDirectGiveUp);
  ASSERT_TRUE(up);
  EXPECT_EQ(Text(*up), R"({"why":"the client didn't switch"})");
  EXPECT_TRUE(HostPath(1)->closed);

  // The phone gives up: the host closes its path and sends nothing back.
  ASSERT_TRUE(OfferAgain(*phone));
  phone->Send(protocol::kDirectGiveUp, R"({"why":"no\u0007 luck"})");
  EXPECT_TRUE(log_.WaitFor("link relay: direct: the client gave up (no luck); the link stays on the relay"));
  base::Eventually([&] { return HostPath(2)->closed.load(); }, std::chrono::seconds(1));
  EXPECT_TRUE(HostPath(2)->closed);
  phone->Send(protocol::kPing, "12345678");
  auto next = phone->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, protocol::kPong);  // no DIRECT_GIVE_UP came first, and the relay works
}

TEST_F(UpgradeTest, ASwitchThatCannotBeFollowedEndsTheLink) {
  auto phone = Relayed();
  phone->Send(protocol::kDirectSwitch);
  EXPECT_FALSE(phone->NextOf(protocol::kPong, 2s));
  EXPECT_TRUE(log_.WaitFor("link relay: ended (DIRECT_SWITCH without a direct path)"));

  // A switch while the host still connects waits for it; the connect fails.
  auto again = Relayed();
  again->Send(protocol::kDirectOffer, kDesc);
  ASSERT_TRUE(HostPath(0));
  again->Send(protocol::kDirectSwitch);
  HostPath(0)->Answer(base::Fail("direct: no path after 10 ms"));
  EXPECT_FALSE(again->NextOf(protocol::kPong, 2s));
  EXPECT_TRUE(log_.WaitFor("link relay: direct: failed (direct: no path after 10 ms); the link stays on the relay"));
}

TEST_F(UpgradeTest, AMoveKeepsEveryRecordInOrder) {
  auto phone = Relayed();
  // Records keep going both ways while the move runs.
  for (int i = 0; i < 5; ++i) phone->Send(protocol::kPing, "ping" + std::to_string(i) + "abc");
  std::thread connect([&] {
    auto p = HostPath(0);
    std::this_thread::sleep_for(50ms);
    p->Answer(base::Ok());
  });
  auto st = phone->MoveToDirect(PhonePath(0));
  connect.join();
  ASSERT_TRUE(st) << st.error().message();
  for (int i = 5; i < 10; ++i) phone->Send(protocol::kPing, "ping" + std::to_string(i) + "abc");
  for (int i = 0; i < 10; ++i) {
    auto pong = phone->NextOf(protocol::kPong);
    ASSERT_TRUE(pong) << i;
    EXPECT_EQ(Text(*pong).substr(0, 5), "ping" + std::to_string(i));
  }
  EXPECT_TRUE(log_.WaitFor("link relay: moved to the direct path, "));
  // The limits are lifted later, and a new offer is refused.
  phone->Send(protocol::kDirectOffer, kDesc);
  auto a = phone->NextOf(protocol::kDirectAnswer);
  ASSERT_TRUE(a);
  EXPECT_EQ(Text(*a), R"({"no":"direct","v":1})");
}

TEST(UpgradeWords, DescribeAndLogWords) {
  EXPECT_EQ(Describe(base::AsBytes(kDesc)), "1 candidates, nat easy");
  EXPECT_EQ(Describe(base::AsBytes(R"({"c":[],"nat":"a\nvery long nat kind text"})")), "0 candidates, nat avery long nat k");
  EXPECT_EQ(Describe(base::AsBytes("[]")), "unreadable");
  EXPECT_EQ(LogWords("h\x7f\x01\xc3\xa9llo", 2), "h");  // the cut would break é
  EXPECT_EQ(LogWords("h\xc3\xa9llo", 3), "h\xc3\xa9");
}

}  // namespace
}  // namespace quillmere::host

#include "viewer/upgrade.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/json.h"
#include "core/base/temp_dir_testing.h"
#include "core/base/wine.h"
#include "core/protocol/kinds.h"
#include "net/wire/fake_framer.h"
#include "viewer/link_core.h"
#include "viewer/viewer_testing.h"

namespace quillmere::viewer {
namespace {

using namespace std::chrono_literals;

const char* const kOurs = R"({"v":1,"c":[{"a":"203.0.113.5","t":"srflx"}]})";
const std::string kHost = "0123456789abcdef0123456789abcdef";

// A direct path whose connect works, fails, or waits for its context.
class ScriptedPath final : public DirectPath {
 public:
  enum class Connects { kYes, kWaits };
  // What the test sees of a path, which lives on after the path.
  struct Seen {
    std::atomic<bool> closed{false}, connecting{false};
  };
  ScriptedPath(Connects c, std::shared_ptr<Seen> seen) : seen(std::move(seen)), c_(c) {}
  base::Status Close() override {
    seen->closed = true;
    return base::Ok();
  }
  base::Result<base::Bytes> ReadFrame() override { return base::Fail(base::ErrClosed()); }
  void SetMaxFrame(int64_t) override {}
  base::Status SetReadDeadline(base::Clock::time_point) override { return base::Ok(); }
  base::Status WriteFrame(std::span<const uint8_t>) override { return base::Ok(); }
  base::Result<std::string> Gather(const base::Context&) override { return std::string(kOurs); }
  base::Status Connect(const base::Context& ctx, std::span<const uint8_t>) override {
    if (c_ == Connects::kYes) return base::Ok();
    seen->connecting = true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)ctx.Wait(cv, lock, [] { return false; });
    return base::Fail(ctx.Err().error());
  }
  PathStats Stats() override { return {}; }
  const std::shared_ptr<Seen> seen;

 private:
  Connects c_;
};

// One relayed carrier's upgrade, with the host's end of the relay in the test's hands.
class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenStore(dir_.path());
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    LinkOptions o = testing::FastOptions();
    o.open_direct = [this]() -> base::Result<std::unique_ptr<DirectPath>> {
      auto seen = std::make_shared<ScriptedPath::Seen>();
      seen_ = seen;
      return std::unique_ptr<DirectPath>(std::make_unique<ScriptedPath>(connects_, seen));
    };
    core_ = std::make_unique<LinkCore>(kHost, *store_, owner_, o);
    auto [ours, theirs] = wire::FakeFramer::Pair();
    host_end_ = std::move(theirs);
    mover_ = std::make_shared<wire::Moving>(std::shared_ptr<wire::Framer>(std::move(ours)), base::Duration(0));
    const wire::Key32 key{7};
    core_->f = mover_;
    core_->tx.emplace(key);
    host_rx_.emplace(key);
    UpgradeTimings t;
    t.answer = 300ms;
    t.connect = 2s;
    t.rtt_wait = 100ms;
    t.switch_wait = 300ms;
    dl_ = std::make_shared<DirectLink>(*core_, service_, mover_, t);
  }
  void TearDown() override {
    if (host_.joinable()) host_.join();
    service_.Stop();
    dl_.reset();
    core_.reset();
  }
  // fn's result, run on the upgrade's strand.
  template <class Fn>
  auto OnStrand(Fn fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    service_.Post([&task] { task(); });
    return result.get();
  }
  // One attempt, from its start on the strand to its outcome.
  DirectLink::Outcome Attempt() {
    auto out = std::make_shared<std::promise<DirectLink::Outcome>>();
    auto got = out->get_future();
    service_.Post([this, out] { dl_->Attempt(base::Context::Background(), [out](DirectLink::Outcome o) { out->set_value(o); }); });
    EXPECT_EQ(got.wait_for(10s), std::future_status::ready) << "the attempt never ended";
    return got.get();
  }
  // The next record the host gets on the relay.
  std::optional<wire::Opened> HostReads(base::Duration within = 2s) {
    (void)host_end_->SetReadDeadline(base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(within));
    auto frame = host_end_->ReadFrame();
    if (!frame) return std::nullopt;
    auto r = host_rx_->Open(std::move(*frame));
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // The host takes the offer and hands the read loop these records.
  void HostAnswers(std::vector<std::pair<uint8_t, std::string>> records) {
    host_ = std::thread([this, records] {
      auto offer = HostReads();
      if (!offer || offer->kind != protocol::kDirectOffer) return;
      offered_ = true;
      for (const auto& [kind, payload] : records) {
        service_.Post([this, kind, payload] { (void)dl_->Record(kind, base::AsBytes(payload)); });
      }
    });
  }
  std::string GaveUpWhy(base::Duration within = 2s) {
    auto r = HostReads(within);
    if (!r || r->kind != protocol::kDirectGiveUp) return "(none)";
    return base::ParseJson(base::AsText(r->payload())).value()["why"];
  }

  base::TempDir dir_{"qm-viewer-upgrade"};
  std::unique_ptr<Store> store_;
  testing::Owner owner_;
  std::unique_ptr<LinkCore> core_;
  std::unique_ptr<wire::FakeFramer> host_end_;
  std::shared_ptr<wire::Moving> mover_;
  std::optional<wire::Record> host_rx_;
  base::Service service_;
  std::shared_ptr<DirectLink> dl_;
  // The last path's, set before its offer leaves: read once the host has it.
  std::shared_ptr<ScriptedPath::Seen> seen_;
  ScriptedPath::Connects connects_ = ScriptedPath::Connects::kYes;
  std::thread host_;
  std::atomic<bool> offered_{false};
};

TEST_F(Upgrade, TooFewRelayRoundTripsGivesUpWithoutAStrike) {
  HostAnswers({{protocol::kDirectAnswer, R"({"v":1,"c":[]})"}});
  const auto out = Attempt();
  EXPECT_FALSE(out.moved);
  EXPECT_TRUE(out.again);
  host_.join();
  EXPECT_EQ(GaveUpWhy(), "no relay round trip yet");
  EXPECT_TRUE(store_->PathMemory().Entries().empty());
}

TEST_F(Upgrade, TheHostsRefusals) {
  for (const auto& [no, again] : {std::pair{"busy", true}, std::pair{"off", false}}) {
    HostAnswers({{protocol::kDirectAnswer, std::string(R"({"v":1,"no":")") + no + "\"}"}});
    const auto out = Attempt();
    EXPECT_EQ(out.again, again) << no;
    host_.join();
    EXPECT_EQ(GaveUpWhy(200ms), "(none)");
  }
}

TEST_F(Upgrade, NoAnswerIsToldToTheHost) {
  HostAnswers({});
  const auto out = Attempt();
  EXPECT_TRUE(out.again);
  host_.join();
  EXPECT_EQ(GaveUpWhy(), "no answer");
}

TEST_F(Upgrade, TheHostGivingUpCutsTheConnectShort) {
  // The path's wait is a timed wait on a condition with a stop token, which never ends under wine.
  if (base::UnderWine()) GTEST_SKIP() << "under wine a timed wait with a stop token does not end";
  connects_ = ScriptedPath::Connects::kWaits;
  HostAnswers({{protocol::kDirectAnswer, R"({"v":1,"c":[]})"}, {protocol::kDirectGiveUp, R"({"why":"no path"})"}});
  const auto began = base::Clock::now();
  const auto out = Attempt();
  EXPECT_LT(base::Clock::now() - began, 1500ms);  // well before the 2 s connect limit
  EXPECT_TRUE(out.again);
  host_.join();
  EXPECT_EQ(GaveUpWhy(200ms), "(none)");
}

TEST_F(Upgrade, ABlockedNetworkSendsNoOffer) {
  store_->PathMemory().Failed(PathKey(kHost, NetworkOf(kOurs)));
  const auto out = Attempt();
  ASSERT_TRUE(out.wait);
  EXPECT_GT(*out.wait, 9min);
  EXPECT_FALSE(HostReads(100ms));
}

TEST_F(Upgrade, StrayRecords) {
  auto record = [this](uint8_t kind, std::string payload) {
    return OnStrand([&] { return dl_->Record(kind, base::AsBytes(payload)); });
  };
  EXPECT_TRUE(record(protocol::kDirectAnswer, R"({"v":1})"));
  EXPECT_TRUE(record(protocol::kDirectGiveUp, R"({"why":"x"})"));
  auto st = record(protocol::kDirectSwitch, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "DIRECT_SWITCH without a direct path to move to");
}

// Stopping the upgrade (its link ends) cuts an attempt short wherever it
// waits: on a timer for the answer, or on a connect under way on a task.
// Its path is closed, nothing more reaches the host, and no task is left.
TEST_F(Upgrade, StoppingMidAttemptLeavesNothingRunning) {
  // The path's wait is a timed wait on a condition with a stop token, which never ends under wine.
  if (base::UnderWine()) GTEST_SKIP() << "under wine a timed wait with a stop token does not end";
  for (const bool connecting : {false, true}) {
    SCOPED_TRACE(connecting ? "connecting" : "waiting for the answer");
    connects_ = ScriptedPath::Connects::kWaits;
    dl_ = std::make_shared<DirectLink>(*core_, service_, mover_, UpgradeTimings{.answer = 1min, .connect = 1min});
    if (connecting) {
      HostAnswers({{protocol::kDirectAnswer, R"({"v":1,"c":[]})"}});
    } else {
      HostAnswers({});
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    service_.Post([this, ended] { dl_->Attempt(base::Context::Background(), [ended](auto) { *ended = true; }); });
    host_.join();
    ASSERT_TRUE(offered_);
    const auto path = seen_;
    // While it waits for the answer no task runs; while it connects, the connect's alone.
    if (connecting) {
      ASSERT_TRUE(base::Eventually([&] { return path->connecting.load(); }));
    }
    EXPECT_TRUE(base::Eventually([&] { return service_.Tasks() == (connecting ? 1u : 0u); }));
    OnStrand([this] { dl_->Stop(); });
    EXPECT_TRUE(base::Eventually([&] { return path->closed && service_.Tasks() == 0; }));
    EXPECT_FALSE(*ended);
    EXPECT_FALSE(HostReads(100ms));
  }
}

}  // namespace
}  // namespace quillmere::viewer

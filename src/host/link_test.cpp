// A link's sends while the one record that must finish first (the switch to
// a direct path) is still being written: they never wait for it, keep their
// order, and leave after the switch's own step.

#include "host/link.h"

#include <future>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/loop.h"
#include "core/protocol/kinds.h"
#include "host/screen/fake_screen.h"

namespace quillmere::host {
namespace {

using namespace std::chrono_literals;

class NoInput : public InputTarget {
 public:
  std::shared_ptr<screen::Session> Session() override { return nullptr; }
  screen::Screen& Screen() override { return screen_; }
  void PointTo(screen::Input&, double, double) override {}
  void PointBy(screen::Input&, double, double) override {}
  std::pair<double, double> DisplaySize() override { return {0, 0}; }
  double Scale() override { return 1; }
  bool PointerAway() override { return false; }
  void PointerOntoScreen() override {}
  const std::map<uint8_t, std::vector<uint32_t>>& Actions() override { return actions_; }
  base::Duration Uptime() override { return {}; }

 private:
  screen::FakeScreen screen_;
  std::map<uint8_t, std::vector<uint32_t>> actions_;
};

// A carrier whose writes finish only when the test says so.
class HeldCarrier : public wire::Framer, public wire::Async {
 public:
  struct Write {
    size_t size;
    WriteDone done;
  };
  base::Status Close() override { return base::Ok(); }
  base::Result<wire::Bytes> ReadFrame() override { return base::Fail("no reads"); }
  void SetMaxFrame(int64_t) override {}
  base::Status SetReadDeadline(base::Clock::time_point) override { return base::Ok(); }
  base::Status WriteFrame(std::span<const uint8_t>) override { return base::Ok(); }
  wire::Async* AsAsync() override { return this; }
  void ReadFrameAsync(base::Duration, ReadDone) override {}
  void WriteFrameAsync(wire::Bytes body, WriteDone done) override {
    std::lock_guard lock(mu);
    writes.push_back({body.size(), std::move(done)});
  }
  size_t Queued() override { return 0; }

  std::vector<size_t> Sizes() {
    std::lock_guard lock(mu);
    std::vector<size_t> out;
    for (const auto& w : writes) out.push_back(w.size);
    return out;
  }
  WriteDone DoneOf(size_t i) {
    std::lock_guard lock(mu);
    return writes.at(i).done;
  }
  std::mutex mu;
  std::vector<Write> writes;
};

struct Fixture {
  NoInput input;
  HeldCarrier* carrier = nullptr;
  std::shared_ptr<Link> link;
  Fixture() {
    auto owned = std::make_unique<HeldCarrier>();
    carrier = owned.get();
    link = std::make_shared<Link>(Link::Env{base::Loop::Shared(), input, nullptr, nullptr, nullptr}, std::move(owned),
                                  "127.0.0.1:1", true);
    wire::Keys keys;
    keys.s2c.fill(7);
    keys.c2s.fill(8);
    link->Established(keys, store::Device{});
  }
};

TEST(LinkSend, RecordsSentDuringASwitchWaitForNothingAndLeaveAfterIt) {
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "the switch is written" : "the switch fails");
    Fixture f;
    std::atomic<bool> moved{false};
    auto switched = std::async(std::launch::async, [&] {
      return f.link->SendThen(protocol::kDirectSwitch, {}, [&] {
        // Nothing sent meanwhile has left before the move.
        EXPECT_EQ(f.carrier->Sizes().size(), 1u);
        moved = true;
      });
    });
    ASSERT_TRUE(base::Eventually([&] { return f.carrier->Sizes().size() == 1; }, 5s));
    // The switch's write has not finished: these are taken at once, and held.
    EXPECT_TRUE(f.link->Send(protocol::kPing, std::string("a")));
    EXPECT_TRUE(f.link->Send(protocol::kPing, std::string("bb")));
    EXPECT_EQ(f.carrier->Sizes().size(), 1u);
    EXPECT_EQ(switched.wait_for(50ms), std::future_status::timeout);
    f.carrier->DoneOf(0)(written ? base::Ok() : base::Fail("the relay went"));
    EXPECT_EQ(static_cast<bool>(switched.get()), written);
    EXPECT_EQ(moved.load(), written);
    // Held in their order, then the ones after go straight out.
    EXPECT_TRUE(f.link->Send(protocol::kPing, std::string("ccc")));
    const std::vector<size_t> sizes = f.carrier->Sizes();
    ASSERT_EQ(sizes.size(), 4u);
    EXPECT_LT(sizes[1], sizes[2]);
    EXPECT_LT(sizes[2], sizes[3]);
  }
}

}  // namespace
}  // namespace quillmere::host

/*
 * Runs Moving over pairs of fake framers, with the test holding the peer's end of the relay and of
 * the direct path. Recording wraps our end and notes the close code, the number of closes and the
 * frame limit, which the tests read back after driving moves and closes. Grace periods are chosen
 * to suit: an hour where the relay must stay open, zero or a few milliseconds where its retirement
 * matters. Closes made by timers or tasks are polled for with Eventually.
 */
#include "net/wire/moving.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/base/bytes.h"
#include "core/base/eventually_testing.h"
#include "core/base/loop.h"
#include "net/wire/fake_framer.h"
#include "net/wire/threaded_framer.h"

namespace quillmere::wire {
namespace {

using base::Bytes;
using base::Eventually;

// A framer end that records how it was closed and what limit it was given.
class Recording final : public Framer, public ClosesWithCode, public CountsReceived {
 public:
  explicit Recording(std::unique_ptr<FakeFramer> f) : f_(std::move(f)) {}
  base::Status Close() override {
    closes.fetch_add(1);
    return f_->Close();
  }
  base::Status CloseWith(uint64_t c) override {
    code.store(static_cast<int64_t>(c));
    // Goes through Close, so closes counts both ways of closing.
    return Close();
  }
  base::Result<Bytes> ReadFrame() override { return f_->ReadFrame(); }
  void SetMaxFrame(int64_t n) override {
    max.store(n);
    f_->SetMaxFrame(n);
  }
  base::Status SetReadDeadline(base::Clock::time_point t) override { return f_->SetReadDeadline(t); }
  base::Status WriteFrame(std::span<const uint8_t> body) override { return f_->WriteFrame(body); }
  uint64_t Received() override { return received.load(); }
  ClosesWithCode* AsClosesWithCode() override { return this; }
  CountsReceived* AsCountsReceived() override { return this; }

  std::atomic<int> closes{0};
  // Stays -1 until a code is given, which tells a close with code 0 from no code at all.
  std::atomic<int64_t> code{-1};
  std::atomic<int64_t> max{0};
  std::atomic<uint64_t> received{0};
  FakeFramer& fake() { return *f_; }

 private:
  std::unique_ptr<FakeFramer> f_;
};

// One carrier: the framer handed to Moving, and the peer's end.
struct Carrier {
  Carrier() {
    auto [a, b] = FakeFramer::Pair();
    ours = std::make_shared<Recording>(std::move(a));
    peer = std::move(b);
  }
  std::shared_ptr<Recording> ours;
  std::unique_ptr<FakeFramer> peer;
};

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Moving, MovesEachDirectionInOrder) {
  Carrier relay, direct;
  Moving m(relay.ours, std::chrono::hours(1));
  EXPECT_EQ(m.Moved(), std::pair(false, false));
  ASSERT_TRUE(m.WriteFrame(B("on relay")));
  EXPECT_EQ(relay.peer->ReadFrame().value(), B("on relay"));
  m.MoveWrites(direct.ours);
  EXPECT_EQ(m.Moved(), std::pair(false, true));
  ASSERT_TRUE(m.WriteFrame(B("direct")));
  EXPECT_EQ(direct.peer->ReadFrame().value(), B("direct"));

  // Writes have already moved while reads are still on the relay, so this frame must still come
  // through it.
  ASSERT_TRUE(relay.peer->WriteFrame(B("last on relay")));
  EXPECT_EQ(m.ReadFrame().value(), B("last on relay"));
  EXPECT_EQ(m.Received(), 0u);
  m.MoveReads(direct.ours);
  EXPECT_EQ(m.Moved(), std::pair(true, true));
  // Set by hand to show that the count now comes from the direct framer; while reads were on the
  // relay it was 0.
  direct.ours->received = 42;
  EXPECT_EQ(m.Received(), 42u);
  ASSERT_TRUE(direct.peer->WriteFrame(B("from direct")));
  EXPECT_EQ(m.ReadFrame().value(), B("from direct"));
  EXPECT_EQ(relay.ours->closes.load(), 0);  // within the grace
}

TEST(Moving, MaxFrameReachesTheDirectFramer) {
  {
    Carrier relay, direct;
    Moving m(relay.ours, base::Duration(0));
    // Set before any direct framer exists, so the value can only reach it when the move takes it
    // in.
    m.SetMaxFrame(33'554'432);
    m.MoveWrites(direct.ours);
    EXPECT_EQ(direct.ours->max.load(), 33'554'432);
  }
  {
    Carrier relay, direct;
    Moving m(relay.ours, base::Duration(0));
    m.MoveWrites(direct.ours);
    EXPECT_EQ(direct.ours->max.load(), 0);  // keeps its own
  }
}

TEST(Moving, RelayRetiredAfterGrace) {
  Carrier relay, direct;
  Moving m(relay.ours, std::chrono::milliseconds(150));
  m.MoveReads(direct.ours);
  // Longer than the 150 ms grace: a timer started by the first move alone would have closed the
  // relay by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(relay.ours->closes.load(), 0);  // grace counts from the second move
  // Read before the second move, so the measured time covers the whole grace; the 140 ms bound
  // below leaves 10 ms of slack.
  const auto moved = base::Clock::now();
  m.MoveWrites(direct.ours);
  ASSERT_TRUE(Eventually([&] { return relay.ours->closes.load() > 0; }, std::chrono::seconds(1)));
  EXPECT_GE(base::Clock::now() - moved, std::chrono::milliseconds(140));

  Carrier relay0, direct0;
  Moving now(relay0.ours, base::Duration(0));
  // The opposite order of moves, to show that either one can be the second that starts the timer.
  now.MoveWrites(direct0.ours);
  now.MoveReads(direct0.ours);
  EXPECT_TRUE(Eventually([&] { return relay0.ours->closes.load() > 0; }, std::chrono::seconds(1)));
}

TEST(Moving, FrameOnRelayAfterReadsMovedBreaksTheLink) {
  Carrier relay, direct;
  Moving m(relay.ours, std::chrono::hours(1));
  m.MoveReads(direct.ours);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)relay.peer->WriteFrame(B("late"));
  });
  // Nothing is ever sent on the direct path, so this read returns only because the watch on the
  // relay closes the direct framer.
  auto r = m.ReadFrame();
  late.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a record came on the relay after DIRECT_SWITCH");
  // No polling needed: Recording stores the code before it closes the fake framer, and that close
  // is what ended the read.
  EXPECT_EQ(direct.ours->code.load(), 3);
}

TEST(Moving, ClosesOnceWithTheFirstCode) {
  {
    Carrier relay, direct;
    Moving m(relay.ours, base::Duration(0));
    // With no direct path yet, this closes the relay alone and stores code 0.
    ASSERT_TRUE(m.Close());
    m.MoveReads(direct.ours);  // a path that came after the link ended
    // The close runs in a task, hence the polling; code goes from -1 to 0 when it has reached the
    // framer.
    EXPECT_TRUE(Eventually([&] { return direct.ours->code.load() == 0; }, std::chrono::seconds(1)));
  }
  {
    Carrier relay, direct;
    Moving m(relay.ours, std::chrono::hours(1));
    m.MoveWrites(direct.ours);
    ASSERT_TRUE(m.CloseWith(3));
    // The second close succeeds but does nothing: code stays 3 and the framer is closed once.
    ASSERT_TRUE(m.Close());
    EXPECT_EQ(direct.ours->code.load(), 3);
    EXPECT_EQ(direct.ours->closes.load(), 1);
  }
}

// Over a relay that reads and writes without a task, the moving framer does
// too, and a direct path that only blocks is carried for it; a frame on the
// relay once the reads moved still breaks the link.
TEST(Moving, WithoutTasksOverAnAsynchronousRelay) {
  base::Loop loop(1);
  Carrier relay, direct;
  // Recording has no asynchronous side of its own, so the relay is wrapped to give Moving one.
  auto async_relay = std::make_shared<ThreadedFramer>(relay.ours, loop.NewStrand());
  Moving m(async_relay, std::chrono::hours(1));
  Async* io = m.AsAsync();
  ASSERT_NE(io, nullptr);
  // These two helpers wait for the callback's result, so the test can go step by step over the
  // asynchronous calls.
  auto read = [&] {
    std::promise<base::Result<Bytes>> got;
    io->ReadFrameAsync(std::chrono::seconds(5), [&](base::Result<Bytes> f) { got.set_value(std::move(f)); });
    return got.get_future().get();
  };
  auto write = [&](std::string_view s) {
    std::promise<base::Status> done;
    io->WriteFrameAsync(B(s), [&](base::Status st) { done.set_value(st); });
    return done.get_future().get();
  };
  ASSERT_TRUE(write("on relay"));
  EXPECT_EQ(relay.peer->ReadFrame().value(), B("on relay"));
  ASSERT_TRUE(relay.peer->WriteFrame(B("last on relay")));
  EXPECT_EQ(read().value(), B("last on relay"));

  // The direct framer goes in unwrapped; Moving has to put its own threaded framer around it for
  // the calls below to work.
  m.MoveWrites(direct.ours);
  m.MoveReads(direct.ours);
  ASSERT_TRUE(write("direct"));
  EXPECT_EQ(direct.peer->ReadFrame().value(), B("direct"));
  ASSERT_TRUE(direct.peer->WriteFrame(B("from direct")));
  EXPECT_EQ(read().value(), B("from direct"));
  // The write has completed and the peer has read it, so nothing may be left waiting.
  EXPECT_EQ(io->Queued(), 0u);

  ASSERT_TRUE(relay.peer->WriteFrame(B("late")));
  // Waits for the close first. The error is recorded before code 3 is handed over, so the read
  // below reports the late frame and not a plain closed framer.
  ASSERT_TRUE(Eventually([&] { return direct.ours->code.load() == 3; }, std::chrono::seconds(5)));
  auto r = read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a record came on the relay after DIRECT_SWITCH");
}

}  // namespace
}  // namespace quillmere::wire

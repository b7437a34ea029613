/*
 * Drives ExternalCongestion through a fake transport and checks what reaches the plugged-in
 * controller. The factory built by Recording hands out controllers that write every notice into a
 * Log owned by the test, along with what the round-trip statistics showed at that moment. Each
 * test sends packets at chosen times, feeds in acknowledgement frames, a loss timer or a
 * migration, then compares the log with figures worked out by hand. Packet numbers follow from the
 * order of sends, starting at 0, so adding or removing a send shifts the expected numbers after
 * it.
 */
#include "net/direct/bbr/congestion.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/direct/bbr/fake_transport.h"

namespace quillmere::direct::bbr {
namespace {

using testing::FakeTransport;
using Kind = FakeTransport::Kind;

// Well away from zero, because the fake transport uses a loss time of 0 to mean that no timer is
// set.
constexpr Time kStart = 3600 * kSecond;

struct Sent {
  Time t;
  ByteCount in_flight;
  PacketNumber n;
  ByteCount size;
  bool retransmittable;
};
struct Event {
  ByteCount prior;
  Time t;
  std::vector<AckedPacket> acked;
  std::vector<LostPacket> lost;
  Duration latest_rtt;  // as the controller saw it during the call
};
// Must outlive the transport, since controllers hold a reference to it; the tests therefore
// declare it first.
struct Log {
  std::vector<Sent> sent;
  std::vector<Event> events;
  std::vector<ByteCount> made_with;    // datagram sizes passed to the factory
  std::vector<Duration> first_min_rtt;  // each new controller's first view
};

// Records every call; copies the lists, as a controller must.
class RecordingController final : public Controller {
 public:
  RecordingController(Log& log, const RTTStats& rtt) : log_(log), rtt_(rtt) {}
  bool CanSend(ByteCount in_flight) const override { return in_flight < GetCongestionWindow(); }
  // Grows by one per event, so a caller's stored window shows whether it was read again after the
  // latest event.
  ByteCount GetCongestionWindow() const override { return 50000 + ByteCount(log_.events.size()); }
  bool HasPacingBudget(Time) const override { return true; }
  void OnCongestionEvent(ByteCount prior, Time t, std::span<const AckedPacket> acked,
                         std::span<const LostPacket> lost) override {
    // LatestRTT is read inside the call, which lets a test prove that the statistics were updated
    // before the report.
    log_.events.push_back({prior, t, {acked.begin(), acked.end()}, {lost.begin(), lost.end()}, rtt_.LatestRTT()});
  }
  void OnPacketSent(Time t, ByteCount in_flight, PacketNumber n, ByteCount size, bool retransmittable) override {
    log_.sent.push_back({t, in_flight, n, size, retransmittable});
  }
  void SetMaxDatagramSize(ByteCount) override {}
  Time TimeUntilSend() const override { return 0; }

 private:
  Log& log_;
  const RTTStats& rtt_;
};

NewCongestionController Recording(Log& log) {
  return [&log](const RTTStats& rtt, ByteCount size) -> std::unique_ptr<Controller> {
    log.made_with.push_back(size);
    log.first_min_rtt.push_back(rtt.MinRTT());
    return std::make_unique<RecordingController>(log, rtt);
  };
}

std::vector<PacketNumber> Numbers(const std::vector<AckedPacket>& v) {
  std::vector<PacketNumber> out;
  for (const auto& p : v) out.push_back(p.packet_number);
  return out;
}
std::vector<PacketNumber> Numbers(const std::vector<LostPacket>& v) {
  std::vector<PacketNumber> out;
  for (const auto& p : v) out.push_back(p.packet_number);
  return out;
}

// Covers both ways to end up without a controller: no factory at all, and a factory that returns
// null.
TEST(ExternalCongestion, WithoutControllerTheTransportKeepsItsOwn) {
  ExternalCongestion absent(nullptr);
  testing::FakeRttStats rtt;
  EXPECT_FALSE(absent.Renew(rtt, 1280));
  EXPECT_EQ(absent.controller(), nullptr);
  ExternalCongestion declined([](const RTTStats&, ByteCount) { return std::unique_ptr<Controller>(); });
  EXPECT_FALSE(declined.Renew(rtt, 1280));
  // Nothing is gathered or reported without a controller.
  declined.OnPacketAcked(1, 1200);
  declined.Report(1200, kStart);
  EXPECT_EQ(declined.controller(), nullptr);
}

TEST(ExternalCongestion, SentNoticesCarryTheBytesInFlightBefore) {
  Log log;
  FakeTransport tr(Recording(log));
  ASSERT_EQ(log.made_with, std::vector<ByteCount>{1280});
  tr.Send(kStart, 1200);
  tr.Send(kStart + 1, 100, Kind::kAckOnly);
  tr.Send(kStart + 2, 1200, Kind::kPathProbe);
  tr.Send(kStart + 3, 1400, Kind::kMtuProbe);
  tr.Send(kStart + 4, 1000);
  struct Want {
    PacketNumber n;
    ByteCount in_flight, size;
    // Packet 1 is ack-only and adds nothing, so packet 3 still sees 1200. The path probe uses up
    // number 2 but produces no notice. Packet 4 sees 1200 + 1400 = 2600.
    bool retransmittable;
  } want[] = {{0, 0, 1200, true}, {1, 1200, 100, false}, {3, 1200, 1400, true}, {4, 2600, 1000, true}};
  ASSERT_EQ(log.sent.size(), std::size(want));
  for (size_t i = 0; i < log.sent.size(); ++i) {
    EXPECT_EQ(log.sent[i].n, want[i].n);
    EXPECT_EQ(log.sent[i].in_flight, want[i].in_flight) << i;
    EXPECT_EQ(log.sent[i].size, want[i].size);
    EXPECT_EQ(log.sent[i].retransmittable, want[i].retransmittable);
  }
  EXPECT_EQ(tr.bytes_in_flight(), 3600);
}

TEST(ExternalCongestion, OneEventPerAckFrame) {
  Log log;
  FakeTransport tr(Recording(log));
  for (int i = 0; i < 5; ++i) tr.Send(kStart + i * kMillisecond, 1000);
  tr.Send(kStart + 5 * kMillisecond, 50, Kind::kAckOnly);  // packet 5
  tr.Send(kStart + 6 * kMillisecond, 1000);
  tr.Send(kStart + 7 * kMillisecond, 1000);
  tr.SkipPacketNumber();                     // 8
  tr.Send(kStart + 9 * kMillisecond, 1000);  // 9

  // 7 and the ack-only 5 acknowledged: 0 to 4 are three or more below the
  // largest and lost; 6 waits for its loss time.
  const std::vector<PacketNumber> first = {7, 5};
  ASSERT_TRUE(tr.ReceiveAck(kStart + 50 * kMillisecond, first));
  ASSERT_EQ(log.events.size(), 1u);
  const Event& e = log.events[0];
  // Eight data packets of 1000 bytes; the ack-only 50 bytes are not counted. The value is taken
  // before the frame removes anything.
  EXPECT_EQ(e.prior, 8000);
  EXPECT_EQ(e.t, kStart + 50 * kMillisecond);
  EXPECT_EQ(Numbers(e.acked), (std::vector<PacketNumber>{7}));
  EXPECT_EQ(Numbers(e.lost), (std::vector<PacketNumber>{0, 1, 2, 3, 4}));
  // The frame's own sample is in the statistics before the event.
  EXPECT_EQ(e.latest_rtt, 50 * kMillisecond - 7 * kMillisecond);
  // 8000 less 1000 acknowledged and 5000 lost leaves packets 6 and 9.
  EXPECT_EQ(tr.bytes_in_flight(), 2000);
  EXPECT_EQ(tr.window_stat(), 50001);

  // Acknowledging only what was acknowledged already: no event.
  const std::vector<PacketNumber> again = {5, 7};
  ASSERT_TRUE(tr.ReceiveAck(kStart + 51 * kMillisecond, again));
  EXPECT_EQ(log.events.size(), 1u);
  // Skipped, or never sent: a protocol error and no event.
  for (PacketNumber bad : {PacketNumber(8), PacketNumber(10)}) {
    // Pairs a valid number with a bad one: the frame must be refused before any of it is applied,
    // so 6 stays outstanding.
    const std::vector<PacketNumber> frame = {6, bad};
    EXPECT_FALSE(tr.ReceiveAck(kStart + 52 * kMillisecond, frame)) << bad;
  }
  EXPECT_EQ(log.events.size(), 1u);
  EXPECT_TRUE(tr.Outstanding(6));

  // The loss timer for packet 6: an event with losses only.
  ASSERT_NE(tr.loss_time(), 0);
  // The delay is 9/8 of 43 ms, or 48.375 ms, so packet 6, sent at 6 ms, falls due at 54.375 ms. A
  // packet exactly that old already counts as lost. Packet 9 is above the largest acknowledged and
  // is left alone.
  tr.OnLossTimer(tr.loss_time());
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[1].prior, 2000);
  EXPECT_TRUE(log.events[1].acked.empty());
  EXPECT_EQ(Numbers(log.events[1].lost), (std::vector<PacketNumber>{6}));
}

TEST(ExternalCongestion, LostMtuProbeIsListed) {
  Log log;
  FakeTransport tr(Recording(log));
  tr.Send(kStart, 1400, Kind::kMtuProbe);
  for (int i = 1; i <= 3; ++i) tr.Send(kStart + i, 1200);
  // Only packet 0 is three below 3; packets 1 and 2 are still younger than the loss delay of
  // nearly 34 ms.
  const std::vector<PacketNumber> frame = {3};
  ASSERT_TRUE(tr.ReceiveAck(kStart + 30 * kMillisecond, frame));
  ASSERT_EQ(log.events.size(), 1u);
  ASSERT_EQ(log.events[0].lost.size(), 1u);
  EXPECT_EQ(log.events[0].lost[0].packet_number, 0);
  EXPECT_EQ(log.events[0].lost[0].bytes, 1400);
}

TEST(ExternalCongestion, MigrationStartsAFreshControllerAt100ms) {
  Log old_log, new_log;
  int made = 0;
  FakeTransport tr([&](const RTTStats& rtt, ByteCount size) {
    // The first controller made writes to old_log and any later one to new_log, so a notice sent
    // to the wrong controller shows up.
    return Recording(made++ == 0 ? old_log : new_log)(rtt, size);
  });
  tr.Send(kStart, 1200);
  tr.Send(kStart + 1, 1200);
  const std::vector<PacketNumber> frame = {0};
  ASSERT_TRUE(tr.ReceiveAck(kStart + 20 * kMillisecond, frame));
  // No sample exists yet when the transport is constructed, hence 0.
  EXPECT_EQ(old_log.first_min_rtt, std::vector<Duration>{0});

  tr.Migrate();
  EXPECT_EQ(new_log.made_with, std::vector<ByteCount>{1200});
  EXPECT_EQ(new_log.first_min_rtt, std::vector<Duration>{100 * kMillisecond});
  EXPECT_EQ(tr.rtt().LatestRTT(), 100 * kMillisecond);
  EXPECT_EQ(tr.rtt().SmoothedRTT(), 100 * kMillisecond);
  EXPECT_EQ(tr.bytes_in_flight(), 0);  // packet 1 was given up silently
  tr.Send(kStart + 30 * kMillisecond, 1200);
  // Numbering carries on across the migration, so the new path's first packet is 2.
  const std::vector<PacketNumber> next = {2};
  ASSERT_TRUE(tr.ReceiveAck(kStart + 60 * kMillisecond, next));
  EXPECT_EQ(old_log.sent.size(), 2u);
  EXPECT_EQ(old_log.events.size(), 1u);
  EXPECT_EQ(new_log.sent.size(), 1u);
  ASSERT_EQ(new_log.events.size(), 1u);
  // Would be 2400 if the abandoned packet 1 were still counted.
  EXPECT_EQ(new_log.events[0].prior, 1200);
}

}  // namespace
}  // namespace quillmere::direct::bbr

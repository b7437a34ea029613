#include "net/direct/bbr/bandwidth_sampler.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere::direct::bbr {
namespace {

constexpr Time kStart = 3600 * kSecond;
constexpr ByteCount kSize = 1200;

// Drives a sampler the way the sender does, keeping bytes in flight.
struct SamplerFixture {
  BandwidthSampler s{10};
  ByteCount in_flight = 0;
  RoundTripCount round = 1;

  void Send(Time t, PacketNumber n, ByteCount size = kSize) {
    s.OnPacketSent(t, n, size, in_flight, true);
    in_flight += size;
  }
  CongestionEventSample Event(Time t, std::vector<PacketNumber> acked, std::vector<PacketNumber> lost = {},
                              Bandwidth best = 0) {
    std::vector<AckedPacket> a;
    std::vector<LostPacket> l;
    for (auto n : acked) a.push_back({n, kSize});
    for (auto n : lost) l.push_back({n, kSize});
    in_flight -= kSize * ByteCount(a.size() + l.size());
    return s.OnCongestionEvent(t, a, l, best, kInfiniteBandwidth, round);
  }
};

TEST(BandwidthSampler, FirstPacketSample) {
  SamplerFixture f;
  const Duration d = 10 * kMillisecond;
  f.Send(kStart, 0);
  const auto e = f.Event(kStart + d, {0});
  EXPECT_EQ(e.sample_max_bandwidth, Bandwidth(kSize) * 1'000'000'000 / Bandwidth(d) * 8);
  EXPECT_EQ(e.sample_rtt, d);
  EXPECT_FALSE(e.sample_is_app_limited);
  ASSERT_TRUE(e.last_packet_send_state.is_valid);
  EXPECT_EQ(e.last_packet_send_state.total_bytes_sent, kSize);
  EXPECT_EQ(e.last_packet_send_state.bytes_in_flight, kSize);
  EXPECT_EQ(f.s.TotalBytesAcked(), kSize);
}

TEST(BandwidthSampler, RateIsTheSlowerOfSendingAndAcking) {
  struct Case {
    Duration send_gap, ack_gap;  // ack_gap: the bottleneck's time per packet
  } cases[] = {{1 * kMillisecond, 2 * kMillisecond}, {2 * kMillisecond, 1 * kMillisecond}};
  for (const auto& c : cases) {
    SamplerFixture f;
    const Duration base = 20 * kMillisecond;
    std::vector<Time> sent, delivered;
    for (int n = 0; n < 40; ++n) {
      sent.push_back(kStart + n * c.send_gap);
      delivered.push_back(std::max(sent.back() + base, n ? delivered.back() + c.ack_gap : 0));
    }
    // Sends and acknowledgements in time order.
    size_t next_send = 0, next_ack = 0;
    CongestionEventSample e;
    while (next_ack < sent.size()) {
      if (next_send < sent.size() && sent[next_send] <= delivered[next_ack]) {
        f.Send(sent[next_send], PacketNumber(next_send));
        ++next_send;
      } else {
        e = f.Event(delivered[next_ack], {PacketNumber(next_ack)});
        ++next_ack;
      }
    }
    const Bandwidth want = Bandwidth(kSize) * 1'000'000'000 / Bandwidth(std::max(c.send_gap, c.ack_gap)) * 8;
    EXPECT_EQ(e.sample_max_bandwidth, want) << c.send_gap << " " << c.ack_gap;
    EXPECT_EQ(e.sample_rtt, delivered.back() - sent.back());
  }
}

TEST(BandwidthSampler, UnknownPacketsGiveNoSample) {
  SamplerFixture f;
  f.Send(kStart, 0);
  f.Send(kStart + kMillisecond, 1);
  f.Event(kStart + 10 * kMillisecond, {0});
  const ByteCount height = f.s.MaxAckHeight();
  const ByteCount acked = f.s.TotalBytesAcked();
  // 0 again (already acknowledged and gone after removal) and 77 never sent.
  f.s.RemoveObsoletePackets(1);
  const auto e = f.Event(kStart + 12 * kMillisecond, {0, 77});
  EXPECT_EQ(e.sample_max_bandwidth, 0u);
  EXPECT_EQ(e.sample_rtt, kNoRtt);
  EXPECT_EQ(e.extra_acked, 0);
  EXPECT_FALSE(e.last_packet_send_state.is_valid);
  EXPECT_EQ(f.s.TotalBytesAcked(), acked);
  EXPECT_EQ(f.s.MaxAckHeight(), height);
  EXPECT_EQ(f.s.last_acked_packet(), 77);
}

TEST(BandwidthSampler, LossOnlyEvent) {
  SamplerFixture f;
  f.Send(kStart, 0);
  f.Send(kStart + kMillisecond, 1);
  const auto e = f.Event(kStart + 50 * kMillisecond, {}, {1});
  EXPECT_EQ(e.sample_max_bandwidth, 0u);
  EXPECT_EQ(e.sample_rtt, kNoRtt);
  EXPECT_EQ(e.extra_acked, 0);
  ASSERT_TRUE(e.last_packet_send_state.is_valid);
  EXPECT_EQ(e.last_packet_send_state.total_bytes_sent, 2 * kSize);
  EXPECT_EQ(f.s.TotalBytesLost(), kSize);
  EXPECT_EQ(f.s.TotalBytesAcked(), 0);
  // A lost entry stays readable until removed: its late acknowledgement still samples.
  const auto late = f.Event(kStart + 60 * kMillisecond, {1});
  EXPECT_NE(late.sample_max_bandwidth, 0u);
}

TEST(BandwidthSampler, LastPacketStateIsTheHigherNumbered) {
  struct Case {
    std::vector<PacketNumber> acked, lost;
    ByteCount want_sent;  // total bytes sent recorded with the chosen packet
  } cases[] = {
      {{0, 1}, {2}, 3 * kSize},
      {{2}, {0, 1}, 3 * kSize},
      {{1}, {0}, 2 * kSize},
      {{0}, {77}, 1 * kSize},  // the lost packet is unknown
  };
  for (const auto& c : cases) {
    SamplerFixture f;
    for (PacketNumber n = 0; n < 3; ++n) f.Send(kStart + n * kMillisecond, n);
    const auto e = f.Event(kStart + 30 * kMillisecond, c.acked, c.lost);
    ASSERT_TRUE(e.last_packet_send_state.is_valid);
    EXPECT_EQ(e.last_packet_send_state.total_bytes_sent, c.want_sent);
  }
}

TEST(BandwidthSampler, AppLimitedUntilALaterPacketIsAcked) {
  SamplerFixture f;
  f.Send(kStart, 0);
  f.Send(kStart + kMillisecond, 1);
  f.s.OnAppLimited();  // the phase ends with packet 1
  f.Send(kStart + 2 * kMillisecond, 2);
  f.Send(kStart + 3 * kMillisecond, 3);
  EXPECT_FALSE(f.Event(kStart + 20 * kMillisecond, {0}).sample_is_app_limited);
  EXPECT_TRUE(f.s.is_app_limited());
  f.Event(kStart + 21 * kMillisecond, {1});
  EXPECT_TRUE(f.s.is_app_limited());
  EXPECT_TRUE(f.Event(kStart + 22 * kMillisecond, {2}).sample_is_app_limited);
  EXPECT_FALSE(f.s.is_app_limited());
  f.Send(kStart + 23 * kMillisecond, 4);
  f.Event(kStart + 40 * kMillisecond, {3});
  EXPECT_FALSE(f.Event(kStart + 41 * kMillisecond, {4}).sample_is_app_limited);
}

TEST(BandwidthSampler, AggregatedAcksRaiseTheAckHeight) {
  SamplerFixture f;
  const Bandwidth bw = 9'600'000;  // 1200 bytes a millisecond
  for (PacketNumber n = 0; n < 30; ++n) f.Send(kStart + n * kMillisecond, n);
  // Acknowledgements at the path's rate explain themselves: each starts an epoch.
  for (PacketNumber n = 0; n < 10; ++n)
    EXPECT_EQ(f.Event(kStart + 20 * kMillisecond + n * kMillisecond, {n}, {}, bw).extra_acked, 0);
  EXPECT_EQ(f.s.MaxAckHeight(), 0);
  // After a silence, acknowledgements come faster than 1200 bytes a millisecond.
  const Time t = kStart + 40 * kMillisecond;
  EXPECT_EQ(f.Event(t, {10}, {}, bw).extra_acked, 0);
  EXPECT_EQ(f.Event(t + kMillisecond / 2, {11}, {}, bw).extra_acked, 2 * kSize - kSize / 2);
  EXPECT_EQ(f.Event(t + kMillisecond, {12, 13, 14, 15, 16, 17, 18, 19, 20}, {}, bw).extra_acked, 11 * kSize - kSize);
  EXPECT_EQ(f.s.MaxAckHeight(), 10 * kSize);
  // An event that acknowledges nothing new leaves the tracker alone.
  EXPECT_EQ(f.Event(t + 2 * kMillisecond, {}, {21}, bw).extra_acked, 0);
  EXPECT_EQ(f.s.MaxAckHeight(), 10 * kSize);
}

}  // namespace
}  // namespace quillmere::direct::bbr

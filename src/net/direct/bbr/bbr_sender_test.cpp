#include "net/direct/bbr/bbr_sender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "net/direct/bbr/fake_transport.h"
#include "net/direct/bbr/path_sim.h"

namespace quillmere::direct::bbr {
namespace {

using testing::FakeRttStats;
using testing::PathConfig;
using testing::PathSim;

constexpr Time kStart = PathSim::kStart;

TEST(BbrSender, StartsWithThirtyTwoDatagramsAndAHighPacingRate) {
  FakeRttStats rtt;
  BbrSender s(rtt, 1200);
  EXPECT_EQ(s.GetCongestionWindow(), 38400);
  EXPECT_EQ(s.min_congestion_window(), 4800);
  EXPECT_EQ(s.max_congestion_window(), 12'000'000);
  EXPECT_TRUE(s.CanSend(38399));
  EXPECT_FALSE(s.CanSend(38400));
  EXPECT_EQ(s.mode(), BbrMode::kStartup);
  EXPECT_DOUBLE_EQ(s.pacing_gain(), 2.885);
  EXPECT_DOUBLE_EQ(s.congestion_window_gain(), 2.0);
  // No minimum RTT anywhere: 100 ms is assumed.
  EXPECT_EQ(s.PacingRate(), 8'862'720u);
  EXPECT_EQ(s.TimeUntilSend(), 0);

  // The first burst is 10 datagrams (4 ms at 1 107 840 bytes/s is less).
  for (PacketNumber n = 0; n < 10; ++n) {
    ASSERT_TRUE(s.HasPacingBudget(kStart)) << n;
    s.OnPacketSent(kStart, n * 1200, n, 1200, true);
  }
  EXPECT_FALSE(s.HasPacingBudget(kStart));
  const Duration gap = (1200 * kSecond + 1'107'840 - 1) / 1'107'840;
  EXPECT_EQ(s.TimeUntilSend(), kStart + gap);
  EXPECT_FALSE(s.HasPacingBudget(kStart + gap - 1));
  EXPECT_TRUE(s.HasPacingBudget(kStart + gap));

  // The statistics' minimum RTT, once known, stands in for the sender's.
  rtt.Update(10 * kMillisecond);
  EXPECT_EQ(s.PacingRate(), 88'627'200u);
}

TEST(BbrSender, TimeUntilSendWaitsAtLeastAMillisecond) {
  FakeRttStats rtt;
  BbrSender s(rtt, 1200);
  Time t = kStart;
  for (PacketNumber n = 0; n < 10; ++n) s.OnPacketSent(t, n * 1200, n, 1200, true);
  // Paced sends: each as early as allowed.
  for (PacketNumber n = 10; n < 30; ++n) {
    const Time next = s.TimeUntilSend();
    ASSERT_GE(next - t, kMillisecond);
    t = std::max(next, t);
    ASSERT_TRUE(s.HasPacingBudget(t));
    s.OnPacketSent(t, n * 1200, n, 1200, true);
  }
  // 20 packets at 1 107 840 bytes per second.
  EXPECT_NEAR(double(t - kStart), 20 * 1200.0 * 1e9 / 1'107'840, 20 * kMillisecond / 10.0);
}

TEST(BbrSender, LargerDatagramsRescaleTheWindows) {
  FakeRttStats rtt;
  BbrSender s(rtt, 1200);
  s.SetMaxDatagramSize(1000);
  s.SetMaxDatagramSize(1200);
  EXPECT_EQ(s.GetCongestionWindow(), 38400);
  s.SetMaxDatagramSize(1500);
  EXPECT_EQ(s.initial_congestion_window(), 48000);
  EXPECT_EQ(s.GetCongestionWindow(), 48000);  // it was the initial window
  EXPECT_EQ(s.min_congestion_window(), 6000);
  EXPECT_EQ(s.max_congestion_window(), 15'000'000);
  EXPECT_EQ(s.recovery_window(), 12'000'000);  // within the new bounds
  EXPECT_EQ(s.PacingRate(), 11'078'400u);
}

TEST(BbrSender, LowPriorInFlightMarksTheSamplerAppLimited) {
  FakeRttStats rtt;
  BbrSender s(rtt, 1200);
  s.OnPacketSent(kStart, 0, 0, 1200, true);
  s.OnPacketSent(kStart + kMillisecond, 1200, 1, 1200, true);
  rtt.Update(20 * kMillisecond);
  const AckedPacket acked[] = {{0, 1200}};
  s.OnCongestionEvent(2400, kStart + 20 * kMillisecond, acked, {});
  // 2400 bytes is below any target window (at least 4 datagrams).
  EXPECT_TRUE(s.sampler().is_app_limited());
  EXPECT_EQ(s.bytes_in_flight(), 1200);
  EXPECT_EQ(s.round_trip_count(), 1u);
  EXPECT_EQ(s.min_rtt(), 20 * kMillisecond);
}

TEST(BbrSender, ForgetsPacketsBehindEachEvent) {
  PathSim sim({});
  auto& tr = sim.transport();
  for (int i = 0; i < 10; ++i) tr.Send(kStart + i * kMillisecond, 1200);
  const PacketNumber five[] = {5};
  tr.ReceiveAck(kStart + 40 * kMillisecond, five);  // 0 to 2 lost, 3 and 4 wait
  EXPECT_EQ(sim.sender()->sampler().connection_state_map().first_packet(), 3);
  // Loss-only events: everything up to the lost packet goes.
  tr.OnLossTimer(tr.loss_time());
  EXPECT_FALSE(tr.Outstanding(3));
  EXPECT_EQ(sim.sender()->sampler().connection_state_map().first_packet(), 4);
  tr.OnLossTimer(tr.loss_time());
  EXPECT_EQ(sim.sender()->sampler().connection_state_map().first_packet(), 5);
  // Losses without acknowledgements neither count a round nor start recovery.
  EXPECT_EQ(sim.sender()->round_trip_count(), 1u);
  EXPECT_EQ(sim.sender()->recovery_state(), BbrRecoveryState::kNotInRecovery);
}

// Observes a sender on a simulated path after every event.
struct Watch {
  struct Change {
    Time at;
    BbrMode mode;
  };
  struct Round {
    RoundTripCount count;
    Bandwidth best;
    BbrMode mode;
  };
  std::vector<Change> modes;
  std::vector<Round> rounds;

  void After(const BbrSender& s, Time now) {
    if (modes.empty() || modes.back().mode != s.mode()) modes.push_back({now, s.mode()});
    if (rounds.empty() || rounds.back().count != s.round_trip_count())
      rounds.push_back({s.round_trip_count(), s.BestBandwidth(), s.mode()});
  }
};

// 10 Mbit/s, 40 ms of propagation: a bandwidth-delay product of 50 000 bytes.
constexpr Bandwidth kPathBits = 10'000'000;
constexpr Duration kPathRtt = 40 * kMillisecond + 960'000;  // with one packet's serialisation
constexpr ByteCount kBdp = 50'000;

TEST(BbrSender, StartupDrainThenProbeBandwidth) {
  PathSim sim({});
  Watch w;
  ByteCount in_flight_when_probing = -1;
  sim.OnEvent([&] {
    const BbrSender& s = *sim.sender();
    const bool was_drain = !w.modes.empty() && w.modes.back().mode == BbrMode::kDrain;
    w.After(s, sim.now());
    if (was_drain && s.mode() == BbrMode::kProbeBw) {
      in_flight_when_probing = s.bytes_in_flight();
      EXPECT_NE(s.cycle_current_offset(), 1);  // never the 0.75 phase first
    }
    if (s.mode() == BbrMode::kStartup) {
      EXPECT_DOUBLE_EQ(s.pacing_gain(), 2.885);
      EXPECT_EQ(s.recovery_state(), BbrRecoveryState::kNotInRecovery);
    }
    if (s.mode() == BbrMode::kDrain) {
      EXPECT_DOUBLE_EQ(s.pacing_gain(), 1 / 2.885);
    }
  });
  sim.RunFor(3 * kSecond);
  const BbrSender& s = *sim.sender();

  ASSERT_EQ(w.modes.size(), 3u);
  EXPECT_EQ(w.modes[0].mode, BbrMode::kStartup);
  EXPECT_EQ(w.modes[1].mode, BbrMode::kDrain);
  EXPECT_EQ(w.modes[2].mode, BbrMode::kProbeBw);
  EXPECT_LT(w.modes[1].at - kStart, 25 * kPathRtt);
  // DRAIN ends once what is in flight fits the estimated pipe.
  EXPECT_LE(in_flight_when_probing, ByteCount(double(s.min_rtt()) * double(s.BestBandwidth()) / 8e9) + 1);

  // STARTUP ended at the third round start without 25 % more bandwidth.
  size_t exit = 0;
  while (exit < w.rounds.size() && w.rounds[exit].mode == BbrMode::kStartup) ++exit;
  ASSERT_GE(exit, 4u);
  ASSERT_LT(exit, w.rounds.size());
  const Bandwidth last_growth = w.rounds[exit - 3].best;
  EXPECT_GE(double(last_growth), 1.25 * double(w.rounds[exit - 4].best));
  for (size_t i = exit - 2; i <= exit; ++i) EXPECT_LT(double(w.rounds[i].best), 1.25 * double(last_growth)) << i;

  // The model matches the path.
  EXPECT_NEAR(double(s.BestBandwidth()), double(kPathBits), 0.03 * double(kPathBits));
  EXPECT_NEAR(double(s.min_rtt()), double(kPathRtt), double(kMillisecond));
  EXPECT_TRUE(s.is_at_full_bandwidth());
}

TEST(BbrSender, ProbeBandwidthCyclesItsGains) {
  PathSim sim({});
  sim.RunFor(2 * kSecond);
  ASSERT_EQ(sim.sender()->mode(), BbrMode::kProbeBw);
  std::vector<int> offsets = {sim.sender()->cycle_current_offset()};
  std::vector<Time> started = {sim.now()};
  bool checked_window = false;
  sim.OnEvent([&] {
    const BbrSender& s = *sim.sender();
    ASSERT_EQ(s.mode(), BbrMode::kProbeBw);
    if (s.cycle_current_offset() != offsets.back()) {
      offsets.push_back(s.cycle_current_offset());
      started.push_back(sim.now());
    }
    EXPECT_DOUBLE_EQ(s.pacing_gain(), BbrSender::kPacingGainCycle[size_t(s.cycle_current_offset())]);
    // Once full bandwidth is reached the pacing rate is the gain times the estimate.
    EXPECT_EQ(s.PacingRate(), Bandwidth(s.pacing_gain() * double(s.BestBandwidth())));
    const ByteCount bdp = ByteCount(double(s.min_rtt()) * double(s.BestBandwidth()) / 8e9);
    EXPECT_LE(s.GetCongestionWindow(), 2 * bdp + s.sampler().MaxAckHeight() + 1);
    if (s.GetCongestionWindow() >= 2 * bdp) checked_window = true;
  });
  const ByteCount delivered_before = sim.delivered();
  sim.RunFor(6 * kSecond);
  EXPECT_TRUE(checked_window);
  ASSERT_GE(offsets.size(), 20u);
  for (size_t i = 1; i < offsets.size(); ++i) {
    EXPECT_EQ(offsets[i], (offsets[i - 1] + 1) % 8) << i;
    // Each phase but the draining one lasts at least a minimum RTT.
    if (i > 1 && offsets[i - 1] != 1) {
      EXPECT_GT(started[i] - started[i - 1], sim.sender()->min_rtt()) << i;
    }
  }
  // The window is two estimated bandwidth-delay products, close to the real
  // path's, plus the largest acknowledgement burst seen.
  const BbrSender& s = *sim.sender();
  const ByteCount bdp = ByteCount(double(s.min_rtt()) * double(s.BestBandwidth()) / 8e9);
  EXPECT_NEAR(double(bdp), double(kBdp), 0.05 * kBdp);
  EXPECT_NEAR(double(s.congestion_window()), double(2 * bdp + s.sampler().MaxAckHeight()), 1200);
  // And the path stays full.
  EXPECT_GT(double(sim.delivered() - delivered_before), 0.95 * 6 * 1'250'000);
}

TEST(BbrSender, ProbeRttEveryTenSeconds) {
  PathSim sim({});
  Watch w;
  sim.OnEvent([&] {
    const BbrSender& s = *sim.sender();
    w.After(s, sim.now());
    if (s.mode() == BbrMode::kProbeRtt) {
      // The connection started with 1280-byte datagrams.
      EXPECT_EQ(s.GetCongestionWindow(), 4 * 1280);
      EXPECT_EQ(sim.transport().window_stat(), 4 * 1280);
      EXPECT_DOUBLE_EQ(s.pacing_gain(), 1.0);
      EXPECT_TRUE(s.sampler().is_app_limited());
    }
  });
  sim.RunFor(35 * kSecond);
  struct Probe {
    Time start, end;
  };
  std::vector<Probe> probes;
  for (size_t i = 0; i < w.modes.size(); ++i) {
    if (w.modes[i].mode != BbrMode::kProbeRtt) continue;
    ASSERT_LT(i + 1, w.modes.size());
    EXPECT_EQ(w.modes[i + 1].mode, BbrMode::kProbeBw);
    probes.push_back({w.modes[i].at, w.modes[i + 1].at});
    // Drain to the small window, hold it 200 ms and a round, then go back.
    EXPECT_GE(probes.back().end - probes.back().start, 200 * kMillisecond);
    EXPECT_LT(probes.back().end - probes.back().start, 200 * kMillisecond + 4 * kPathRtt);
  }
  // The minimum RTT was set in the first round and never lowered since; later
  // expiries count from the end of the last probe (and may be extended while
  // the drain phases leave the pipe short of a full window).
  ASSERT_GE(probes.size(), 2u);
  EXPECT_GT(probes[0].start - kStart, 10 * kSecond);
  EXPECT_LT(probes[0].start - kStart, 10 * kSecond + 2 * kPathRtt);
  for (size_t i = 1; i < probes.size(); ++i) EXPECT_GT(probes[i].start - probes[i - 1].end, 10 * kSecond);
}

TEST(BbrSender, RecoveryOnlyAfterFullBandwidth) {
  PathSim sim({});
  sim.Drop(40);  // a loss in STARTUP: no recovery (checked below)
  bool startup_loss_seen = false;
  sim.OnEvent([&] {
    const BbrSender& s = *sim.sender();
    if (!s.is_at_full_bandwidth()) {
      EXPECT_EQ(s.recovery_state(), BbrRecoveryState::kNotInRecovery);
      startup_loss_seen |= s.sampler().TotalBytesLost() > 0;
    }
  });
  sim.RunFor(2 * kSecond);
  EXPECT_TRUE(startup_loss_seen);
  ASSERT_EQ(sim.sender()->mode(), BbrMode::kProbeBw);
  ASSERT_EQ(sim.sender()->recovery_state(), BbrRecoveryState::kNotInRecovery);

  // Two losses a few packets apart: the second, found during conservation,
  // moves the end of recovery past the next round start.
  const PacketNumber dropped = sim.transport().next_packet_number();
  sim.Drop(dropped);
  sim.Drop(dropped + 10);
  std::vector<BbrRecoveryState> states;
  ByteCount acked_before = sim.sender()->sampler().TotalBytesAcked();
  sim.OnEvent([&] {
    const BbrSender& s = *sim.sender();
    const ByteCount acked = s.sampler().TotalBytesAcked() - acked_before;
    acked_before = s.sampler().TotalBytesAcked();
    if (states.empty() && s.recovery_state() != BbrRecoveryState::kNotInRecovery) {
      // The event that enters recovery carries the loss and acknowledgements.
      EXPECT_EQ(s.recovery_state(), BbrRecoveryState::kConservation);
      EXPECT_GT(acked, 0);
      EXPECT_EQ(s.recovery_window(), std::max(s.bytes_in_flight() + acked, s.min_congestion_window()));
      EXPECT_EQ(s.GetCongestionWindow(), std::min(s.congestion_window(), s.recovery_window()));
    }
    if (states.empty() || states.back() != s.recovery_state()) states.push_back(s.recovery_state());
  });
  sim.RunFor(kSecond);
  EXPECT_EQ(states, (std::vector<BbrRecoveryState>{BbrRecoveryState::kNotInRecovery, BbrRecoveryState::kConservation,
                                                   BbrRecoveryState::kGrowth, BbrRecoveryState::kNotInRecovery}));
}

TEST(BbrSender, HeavyLossEndsStartupEarly) {
  // 100 Mbit/s with and without 5 % random loss: the many losses of a round
  // end STARTUP at its first round start without 25 % growth, not the third.
  auto rounds_without_growth_at_exit = [](double loss) {
    PathConfig config;
    config.rate = 12'500'000;
    config.queue_limit = 1'000'000;
    config.loss = loss;
    PathSim sim(config);
    Watch w;
    sim.OnEvent([&] { w.After(*sim.sender(), sim.now()); });
    sim.RunFor(kSecond);
    Bandwidth at_last_growth = 0;
    int without = 0;
    for (const auto& r : w.rounds) {
      if (double(r.best) >= 1.25 * double(at_last_growth)) {
        at_last_growth = r.best;
        without = 0;
      } else {
        ++without;
      }
      if (r.mode != BbrMode::kStartup) return without;
    }
    return -1;
  };
  EXPECT_EQ(rounds_without_growth_at_exit(0), 3);
  EXPECT_EQ(rounds_without_growth_at_exit(0.05), 1);
}

TEST(BbrSender, MigrationStartsOver) {
  PathSim sim({});
  sim.RunFor(2 * kSecond);
  ASSERT_EQ(sim.sender()->mode(), BbrMode::kProbeBw);
  sim.transport().Migrate();
  const BbrSender& s = *sim.sender();
  EXPECT_EQ(s.mode(), BbrMode::kStartup);
  EXPECT_EQ(s.GetCongestionWindow(), 38400);
  EXPECT_EQ(sim.transport().window_stat(), 38400);
  // 100 ms from the reset statistics: 2.885 × 38400 B per 100 ms.
  EXPECT_EQ(s.PacingRate(), 8'862'720u);
  sim.RunFor(3 * kSecond);
  EXPECT_EQ(sim.sender()->mode(), BbrMode::kProbeBw);
  EXPECT_NEAR(double(sim.sender()->BestBandwidth()), double(kPathBits), 0.03 * double(kPathBits));
}

TEST(BbrSender, RandomLossKeepsMostOfTheThroughput) {
  auto throughput = [](double loss) {
    PathConfig config;
    config.loss = loss;
    PathSim sim(config);
    sim.RunFor(3 * kSecond);
    const ByteCount before = sim.delivered();
    sim.RunFor(10 * kSecond);
    return double(sim.delivered() - before);
  };
  const double clean = throughput(0);
  EXPECT_GT(clean, 0.95 * 10 * 1'250'000);
  EXPECT_GT(throughput(0.05), 0.8 * clean);
}

}  // namespace
}  // namespace quillmere::direct::bbr

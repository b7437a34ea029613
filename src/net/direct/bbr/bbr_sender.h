/*
 * Decides how much may be in flight and when each packet may leave. Sends reach BbrSender through
 * OnPacketSent, while acknowledgements and losses arrive together through OnCongestionEvent, which
 * feeds the bandwidth and round-trip estimates behind both the congestion window and the pacing
 * rate. The window limits CanSend; the pacer reads the rate through a callback and limits
 * HasPacingBudget and TimeUntilSend.
 */
#pragma once
// The direct path's congestion controller: a BBR (version 1) sender with its
// own pacer. It models the path by its bottleneck bandwidth and minimum round
// trip, and moves between STARTUP, DRAIN, PROBE_BW and PROBE_RTT.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "net/direct/bbr/bandwidth_sampler.h"
#include "net/direct/bbr/congestion.h"
#include "net/direct/bbr/windowed_filter.h"

namespace quillmere::direct::bbr {

// The transport's factory (its NewCongestionController setting).
std::unique_ptr<Controller> New(const RTTStats& rtt_stats, ByteCount max_datagram_size);

enum class BbrMode { kStartup, kDrain, kProbeBw, kProbeRtt };
// Left at kNotInRecovery until full bandwidth has been reached, so a loss in STARTUP does not
// shrink the window; after that, recovery passes through conservation to growth.
enum class BbrRecoveryState { kNotInRecovery, kConservation, kGrowth };

// Spreads packets at the sender's pacing rate, allowing bursts of 4 ms worth
// of bandwidth or 10 datagrams, whichever is more.
class Pacer {
 public:
  // bandwidth: the pacing rate in bytes per second, read on every use.
  Pacer(std::function<uint64_t()> bandwidth, ByteCount max_datagram_size);

  void SentPacket(Time sent_time, ByteCount size);
  ByteCount Budget(Time now) const;
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }

 private:
  // At 1,107,840 bytes per second, 4 ms is about 4,431 bytes, so ten 1200-byte datagrams (12,000
  // bytes) set the burst.
  ByteCount MaxBurstSize() const;

  ByteCount budget_at_last_sent_;
  ByteCount max_datagram_size_;
  Time last_sent_time_ = 0;
  std::function<uint64_t()> get_bandwidth_;
};

class BbrSender final : public Controller {
 public:
  // The gains of PROBE_BW's eight phases.
  static constexpr std::array<double, 8> kPacingGainCycle = {1.25, 0.75, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};

  BbrSender(const RTTStats& rtt_stats, ByteCount max_datagram_size);
  BbrSender(const BbrSender&) = delete;
  BbrSender& operator=(const BbrSender&) = delete;

  // The comparison is strict: with a window of 38,400 bytes, 38,399 in flight may send and 38,400
  // may not.
  bool CanSend(ByteCount bytes_in_flight) const override;
  ByteCount GetCongestionWindow() const override;
  bool HasPacingBudget(Time now) const override;
  void OnCongestionEvent(ByteCount prior_in_flight, Time event_time, std::span<const AckedPacket> acked,
                         std::span<const LostPacket> lost) override;
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number, ByteCount bytes,
                    bool is_retransmittable) override;
  // Growing from 1200 to 1500 rescales the bounds, the minimum going from 4800 to 6000; a
  // congestion window still at its initial value follows, from 38,400 to 48,000.
  void SetMaxDatagramSize(ByteCount size) override;
  Time TimeUntilSend() const override;

  // The current pacing rate in bits per second.
  Bandwidth PacingRate() const;

  // Read-only views of the model.
  BbrMode mode() const { return mode_; }
  BbrRecoveryState recovery_state() const { return recovery_state_; }
  Bandwidth BestBandwidth() const { return max_bandwidth_.GetBest(); }
  Duration min_rtt() const { return min_rtt_; }
  double pacing_gain() const { return pacing_gain_; }
  double congestion_window_gain() const { return congestion_window_gain_; }
  int cycle_current_offset() const { return cycle_current_offset_; }
  RoundTripCount round_trip_count() const { return round_trip_count_; }
  bool is_at_full_bandwidth() const { return is_at_full_bandwidth_; }
  ByteCount congestion_window() const { return congestion_window_; }
  ByteCount min_congestion_window() const { return min_congestion_window_; }
  ByteCount max_congestion_window() const { return max_congestion_window_; }
  ByteCount initial_congestion_window() const { return initial_congestion_window_; }
  ByteCount recovery_window() const { return recovery_window_; }
  ByteCount bytes_in_flight() const { return bytes_in_flight_; }
  const BandwidthSampler& sampler() const { return sampler_; }

 private:
  // Falls back to the transport's minimum, then to 100 ms, so a rate exists before any sample:
  // 38,400 bytes per 100 ms times 2.885 is 8,862,720 bits per second.
  Duration GetMinRtt() const;
  // Bandwidth times minimum round trip times gain, but at least four datagrams: 10 Mbit/s over 40
  // ms is 50,000 bytes, or 100,000 at gain 2.
  ByteCount GetTargetCongestionWindow(double gain) const;
  bool InRecovery() const { return recovery_state_ != BbrRecoveryState::kNotInRecovery; }
  // Converts the rate to the bytes per second the pacer expects: 8,862,720 bits become 1,107,840.
  uint64_t BandwidthForPacer() const;

  void EnterStartupMode();
  void EnterProbeBandwidthMode(Time now);
  void MaybeAppLimited(ByteCount bytes_in_flight);
  // A further loss during conservation moves the end of recovery later, past the next round start.
  void UpdateRecoveryState(PacketNumber last_acked_packet, bool has_losses, bool is_round_start);
  bool MaybeUpdateMinRtt(Time now, Duration sample_min_rtt);
  void UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses);
  // Three round starts in a row without 25% more bandwidth than at the last growth count as a full
  // pipe.
  void CheckIfFullBandwidthReached(const SendTimeState& last_packet_send_state);
  bool ShouldExitStartupDueToLoss(const SendTimeState& last_packet_send_state) const;
  void MaybeExitStartupOrDrain(Time now);
  // The window falls to four datagrams, and the mode lasts until 200 ms and a round have passed at
  // that level.
  void MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired);
  void CalculatePacingRate();
  void CalculateCongestionWindow(ByteCount bytes_acked);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);

  // Held by reference, so the statistics must outlive the sender.
  const RTTStats& rtt_stats_;
  Pacer pacer_;
  BbrMode mode_ = BbrMode::kStartup;
  BandwidthSampler sampler_;
  RoundTripCount round_trip_count_ = 0;
  PacketNumber last_sent_packet_ = kNoPacket;
  PacketNumber current_round_trip_end_ = kNoPacket;
  uint64_t num_loss_events_in_round_ = 0;
  ByteCount bytes_lost_in_round_ = 0;
  WindowedFilter<Bandwidth, MaxFilter<Bandwidth>> max_bandwidth_;
  Duration min_rtt_ = 0;
  Time min_rtt_timestamp_ = 0;
  Duration min_rtt_since_last_probe_rtt_ = kNoRtt;
  bool app_limited_since_last_probe_rtt_ = false;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  ByteCount max_congestion_window_;
  ByteCount min_congestion_window_;
  double high_gain_ = 2.885;
  double high_cwnd_gain_ = 2.0;
  // The inverse of high_gain_, so DRAIN sends below the bottleneck rate and empties the queue
  // STARTUP built.
  double drain_gain_ = 1.0 / 2.885;
  Bandwidth pacing_rate_ = 0;
  double pacing_gain_ = 1.0;
  double congestion_window_gain_ = 1.0;
  double congestion_window_gain_constant_ = 2.0;
  int64_t num_startup_rtts_ = 3;
  int cycle_current_offset_ = 0;
  Time last_cycle_start_ = 0;
  bool is_at_full_bandwidth_ = false;
  int64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  // 0 means no exit time is set.
  Time exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  BbrRecoveryState recovery_state_ = BbrRecoveryState::kNotInRecovery;
  PacketNumber end_recovery_at_ = kNoPacket;
  ByteCount recovery_window_;
  ByteCount max_datagram_size_;
  ByteCount bytes_in_flight_ = 0;
};

}  // namespace quillmere::direct::bbr

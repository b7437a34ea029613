#include "net/direct/bbr/bbr_sender.h"

#include <algorithm>
#include <limits>

#include "core/base/bytes.h"
#include "net/direct/bbr/arith.h"

namespace quillmere::direct::bbr {
namespace {

using internal::MulDivS;
using internal::MulDivU;
using internal::TruncS;
using internal::TruncU;

constexpr RoundTripCount kBandwidthWindowSize = 10;
constexpr Duration kMinRttExpiry = 10 * kSecond;
constexpr Duration kProbeRttTime = 200 * kMillisecond;
constexpr Duration kDefaultMinRtt = 100 * kMillisecond;
// Headroom over the minimum window before PROBE_RTT's 200 ms start.
constexpr ByteCount kMaxOutgoingPacketSize = 1452;
constexpr double kStartupGrowthTarget = 1.25;
constexpr uint64_t kStartupFullLossCount = 8;
constexpr double kStartupLossRate = 0.02;
constexpr double kSimilarMinRttThreshold = 1.125;
constexpr uint64_t kMinPacerBandwidth = 65536;  // bytes per second

// A uniform draw from 0 to n-1 from the process-wide random source.
int RandomBelow(uint32_t n) {
  const uint32_t limit = std::numeric_limits<uint32_t>::max() - std::numeric_limits<uint32_t>::max() % n;
  for (;;) {
    uint8_t b[4];
    base::SecureRandom(b);
    const uint32_t v = base::GetU32(b);
    if (v < limit) return int(v % n);
  }
}

}  // namespace

std::unique_ptr<Controller> New(const RTTStats& rtt_stats, ByteCount max_datagram_size) {
  return std::make_unique<BbrSender>(rtt_stats, max_datagram_size);
}

Pacer::Pacer(std::function<uint64_t()> bandwidth, ByteCount max_datagram_size)
    : budget_at_last_sent_(10 * max_datagram_size),
      max_datagram_size_(max_datagram_size),
      get_bandwidth_(std::move(bandwidth)) {}

ByteCount Pacer::MaxBurstSize() const {
  return std::max(MulDivS(4 * kMillisecond, get_bandwidth_(), kSecond), 10 * max_datagram_size_);
}

ByteCount Pacer::Budget(Time now) const {
  if (last_sent_time_ == 0) return MaxBurstSize();
  const __int128 budget =
      __int128(budget_at_last_sent_) + __int128(get_bandwidth_()) * (now - last_sent_time_) / kSecond;
  // Past the 64-bit range (or a clock that went back) counts as plenty.
  const ByteCount b = budget < 0 || budget > std::numeric_limits<int64_t>::max() ? (ByteCount(1) << 62) - 1
                                                                                 : ByteCount(budget);
  return std::min(b, MaxBurstSize());
}

void Pacer::SentPacket(Time sent_time, ByteCount size) {
  const ByteCount budget = Budget(sent_time);
  budget_at_last_sent_ = size > budget ? 0 : budget - size;
  last_sent_time_ = sent_time;
}

Time Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  const uint64_t bw = get_bandwidth_();
  const uint64_t missing = uint64_t(max_datagram_size_ - budget_at_last_sent_);
  const unsigned __int128 wait = ((unsigned __int128)missing * uint64_t(kSecond) + bw - 1) / bw;
  return last_sent_time_ + Duration(std::max<unsigned __int128>(wait, uint64_t(kMillisecond)));
}

BbrSender::BbrSender(const RTTStats& rtt_stats, ByteCount max_datagram_size)
    : rtt_stats_(rtt_stats),
      pacer_([this] { return BandwidthForPacer(); }, max_datagram_size),
      sampler_(kBandwidthWindowSize),
      max_bandwidth_(kBandwidthWindowSize),
      congestion_window_(32 * max_datagram_size),
      initial_congestion_window_(32 * max_datagram_size),
      max_congestion_window_(10000 * max_datagram_size),
      min_congestion_window_(4 * max_datagram_size),
      recovery_window_(10000 * max_datagram_size),
      max_datagram_size_(max_datagram_size) {
  EnterStartupMode();
}

Duration BbrSender::GetMinRtt() const {
  if (min_rtt_ != 0) return min_rtt_;
  if (const Duration rtt = rtt_stats_.MinRTT(); rtt != 0) return rtt;
  return kDefaultMinRtt;
}

ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  const ByteCount bdp = MulDivS(GetMinRtt(), BestBandwidth(), 8 * kSecond);
  ByteCount window = TruncS(gain * double(bdp));
  if (window == 0) window = TruncS(gain * double(initial_congestion_window_));
  return std::max(window, min_congestion_window_);
}

Bandwidth BbrSender::PacingRate() const {
  if (pacing_rate_ != 0) return pacing_rate_;
  const uint64_t rate = MulDivU(uint64_t(initial_congestion_window_), uint64_t(kSecond), uint64_t(GetMinRtt()));
  return TruncU(high_gain_ * double(rate > kInfiniteBandwidth / 8 ? kInfiniteBandwidth : rate * 8));
}

uint64_t BbrSender::BandwidthForPacer() const {
  return std::max(TruncU(double(PacingRate()) * 0.125), kMinPacerBandwidth);
}

bool BbrSender::CanSend(ByteCount bytes_in_flight) const { return bytes_in_flight < GetCongestionWindow(); }

ByteCount BbrSender::GetCongestionWindow() const {
  if (mode_ == BbrMode::kProbeRtt) return min_congestion_window_;
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

bool BbrSender::HasPacingBudget(Time now) const { return pacer_.Budget(now) >= max_datagram_size_; }

Time BbrSender::TimeUntilSend() const { return pacer_.TimeUntilSend(); }

void BbrSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number,
                             ByteCount bytes, bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  last_sent_packet_ = packet_number;
  bytes_in_flight_ = bytes_in_flight + (is_retransmittable ? bytes : 0);
  if (bytes_in_flight == 0) exiting_quiescence_ = true;
  sampler_.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, is_retransmittable);
}

void BbrSender::OnCongestionEvent(ByteCount prior_in_flight, Time event_time, std::span<const AckedPacket> acked,
                                  std::span<const LostPacket> lost) {
  if (acked.empty() && lost.empty()) return;
  const ByteCount total_bytes_acked_before = sampler_.TotalBytesAcked();
  const ByteCount total_bytes_lost_before = sampler_.TotalBytesLost();

  MaybeAppLimited(prior_in_flight);

  bytes_in_flight_ = prior_in_flight;
  for (const auto& p : acked) bytes_in_flight_ -= p.bytes;
  for (const auto& p : lost) bytes_in_flight_ -= p.bytes;

  bool is_round_start = false;
  const bool has_losses = !lost.empty();
  if (!acked.empty()) {
    const PacketNumber last_acked = acked.back().packet_number;
    if (current_round_trip_end_ == kNoPacket || current_round_trip_end_ < last_acked) {
      ++round_trip_count_;
      current_round_trip_end_ = last_sent_packet_;
      is_round_start = true;
    }
    if (is_at_full_bandwidth_) UpdateRecoveryState(last_acked, has_losses, is_round_start);
  }

  const CongestionEventSample sample =
      sampler_.OnCongestionEvent(event_time, acked, lost, BestBandwidth(), kInfiniteBandwidth, round_trip_count_);
  if (sample.last_packet_send_state.is_valid)
    last_sample_is_app_limited_ = sample.last_packet_send_state.is_app_limited;

  if (sampler_.TotalBytesAcked() != total_bytes_acked_before &&
      (!sample.sample_is_app_limited || sample.sample_max_bandwidth > BestBandwidth()))
    max_bandwidth_.Update(sample.sample_max_bandwidth, round_trip_count_);

  bool min_rtt_expired = false;
  if (sample.sample_rtt != kNoRtt) min_rtt_expired = MaybeUpdateMinRtt(event_time, sample.sample_rtt);

  const ByteCount bytes_lost = sampler_.TotalBytesLost() - total_bytes_lost_before;
  if (has_losses) {
    ++num_loss_events_in_round_;
    bytes_lost_in_round_ += bytes_lost;
  }

  if (mode_ == BbrMode::kProbeBw) UpdateGainCyclePhase(event_time, prior_in_flight, has_losses);
  if (is_round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached(sample.last_packet_send_state);
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  const ByteCount bytes_acked = sampler_.TotalBytesAcked() - total_bytes_acked_before;
  CalculatePacingRate();
  CalculateCongestionWindow(bytes_acked);
  if (InRecovery()) CalculateRecoveryWindow(bytes_acked, bytes_lost);

  sampler_.RemoveObsoletePackets(!acked.empty() ? acked.back().packet_number - 2 : lost.back().packet_number + 1);
  if (is_round_start) {
    num_loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
  }
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size <= max_datagram_size_) return;
  const ByteCount old_size = max_datagram_size_;
  const ByteCount old_min = min_congestion_window_;
  const ByteCount old_initial = initial_congestion_window_;
  max_datagram_size_ = size;
  initial_congestion_window_ = MulDivS(initial_congestion_window_, uint64_t(size), old_size);
  max_congestion_window_ = MulDivS(max_congestion_window_, uint64_t(size), old_size);
  min_congestion_window_ = 4 * size;
  if (congestion_window_ == old_min) {
    congestion_window_ = min_congestion_window_;
  } else if (congestion_window_ == old_initial) {
    congestion_window_ = initial_congestion_window_;
  } else {
    congestion_window_ = std::clamp(congestion_window_, min_congestion_window_, max_congestion_window_);
  }
  recovery_window_ = std::clamp(recovery_window_, min_congestion_window_, max_congestion_window_);
  pacer_.SetMaxDatagramSize(size);
}

void BbrSender::EnterStartupMode() {
  mode_ = BbrMode::kStartup;
  pacing_gain_ = high_gain_;
  congestion_window_gain_ = high_cwnd_gain_;
}

void BbrSender::EnterProbeBandwidthMode(Time now) {
  mode_ = BbrMode::kProbeBw;
  congestion_window_gain_ = congestion_window_gain_constant_;
  // Any phase but the draining 0.75 one, which only follows the 1.25 probe.
  cycle_current_offset_ = RandomBelow(kPacingGainCycle.size() - 1);
  if (cycle_current_offset_ != 0) ++cycle_current_offset_;
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGainCycle[size_t(cycle_current_offset_)];
}

void BbrSender::MaybeAppLimited(ByteCount bytes_in_flight) {
  if (bytes_in_flight < GetTargetCongestionWindow(1.0)) {
    app_limited_since_last_probe_rtt_ = true;
    sampler_.OnAppLimited();
  }
}

void BbrSender::UpdateRecoveryState(PacketNumber last_acked_packet, bool has_losses, bool is_round_start) {
  if (has_losses) end_recovery_at_ = last_sent_packet_;
  switch (recovery_state_) {
    case BbrRecoveryState::kNotInRecovery:
      if (has_losses) {
        recovery_state_ = BbrRecoveryState::kConservation;
        recovery_window_ = 0;
        // Conservation lasts a whole round from now.
        current_round_trip_end_ = last_sent_packet_;
      }
      break;
    case BbrRecoveryState::kConservation:
      if (is_round_start) recovery_state_ = BbrRecoveryState::kGrowth;
      [[fallthrough]];
    case BbrRecoveryState::kGrowth:
      if (!has_losses && last_acked_packet > end_recovery_at_) recovery_state_ = BbrRecoveryState::kNotInRecovery;
      break;
  }
}

bool BbrSender::MaybeUpdateMinRtt(Time now, Duration sample_min_rtt) {
  min_rtt_since_last_probe_rtt_ = std::min(min_rtt_since_last_probe_rtt_, sample_min_rtt);
  const bool expired = min_rtt_ != 0 && now > min_rtt_timestamp_ + kMinRttExpiry;
  if (!expired && min_rtt_ != 0 && sample_min_rtt >= min_rtt_) return false;
  bool probe = false;
  if (!expired) {
    min_rtt_ = sample_min_rtt;
  } else if (!(app_limited_since_last_probe_rtt_ &&
               double(min_rtt_since_last_probe_rtt_) <= kSimilarMinRttThreshold * double(min_rtt_))) {
    // An app-limited sender may not have filled the pipe enough to show a
    // lower round trip; one close to the old minimum extends it instead.
    min_rtt_ = sample_min_rtt;
    probe = true;
  }
  min_rtt_timestamp_ = now;
  min_rtt_since_last_probe_rtt_ = kNoRtt;
  app_limited_since_last_probe_rtt_ = false;
  return probe;
}

void BbrSender::UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses) {
  bool should_advance = now > last_cycle_start_ + GetMinRtt();
  // Probing up lasts until the pipe holds the extra data, unless it overflows.
  if (pacing_gain_ > 1.0 && !has_losses && prior_in_flight < GetTargetCongestionWindow(pacing_gain_))
    should_advance = false;
  // Draining ends early once the queue it made is gone.
  if (pacing_gain_ < 1.0 && bytes_in_flight_ <= GetTargetCongestionWindow(1.0)) should_advance = true;
  if (should_advance) {
    cycle_current_offset_ = (cycle_current_offset_ + 1) % int(kPacingGainCycle.size());
    last_cycle_start_ = now;
    pacing_gain_ = kPacingGainCycle[size_t(cycle_current_offset_)];
  }
}

void BbrSender::CheckIfFullBandwidthReached(const SendTimeState& last_packet_send_state) {
  if (last_sample_is_app_limited_) return;
  const Bandwidth target = TruncU(kStartupGrowthTarget * double(bandwidth_at_last_round_));
  if (BestBandwidth() >= target) {
    bandwidth_at_last_round_ = BestBandwidth();
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  ++rounds_without_bandwidth_gain_;
  if (rounds_without_bandwidth_gain_ >= num_startup_rtts_ || ShouldExitStartupDueToLoss(last_packet_send_state))
    is_at_full_bandwidth_ = true;
}

bool BbrSender::ShouldExitStartupDueToLoss(const SendTimeState& s) const {
  if (num_loss_events_in_round_ < kStartupFullLossCount || !s.is_valid) return false;
  const ByteCount in_flight_at_send = s.bytes_in_flight;
  return in_flight_at_send >= 1 && bytes_lost_in_round_ >= 1 &&
         bytes_lost_in_round_ > TruncS(kStartupLossRate * double(in_flight_at_send));
}

void BbrSender::MaybeExitStartupOrDrain(Time now) {
  if (mode_ == BbrMode::kStartup && is_at_full_bandwidth_) {
    mode_ = BbrMode::kDrain;
    pacing_gain_ = drain_gain_;
    congestion_window_gain_ = high_cwnd_gain_;
  }
  if (mode_ == BbrMode::kDrain && bytes_in_flight_ <= GetTargetCongestionWindow(1.0)) EnterProbeBandwidthMode(now);
}

void BbrSender::MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != BbrMode::kProbeRtt) {
    mode_ = BbrMode::kProbeRtt;
    pacing_gain_ = 1.0;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == BbrMode::kProbeRtt) {
    sampler_.OnAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      // Wait until the pipe has drained to the small window, then hold it
      // there for 200 ms and at least one round.
      if (bytes_in_flight_ < min_congestion_window_ + kMaxOutgoingPacketSize) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (is_round_start) probe_rtt_round_passed_ = true;
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        min_rtt_timestamp_ = now;
        if (!is_at_full_bandwidth_) {
          EnterStartupMode();
        } else {
          EnterProbeBandwidthMode(now);
        }
      }
    }
  }
  exiting_quiescence_ = false;
}

void BbrSender::CalculatePacingRate() {
  const Bandwidth best = BestBandwidth();
  if (best == 0) return;
  const Bandwidth target_rate = TruncU(pacing_gain_ * double(best));
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target_rate;
    return;
  }
  if (const Duration rtt = rtt_stats_.MinRTT(); pacing_rate_ == 0 && rtt != 0) {
    const uint64_t rate = MulDivU(uint64_t(initial_congestion_window_), uint64_t(kSecond), uint64_t(rtt));
    pacing_rate_ = rate > kInfiniteBandwidth / 8 ? kInfiniteBandwidth : rate * 8;
    return;
  }
  // The rate never falls during STARTUP.
  pacing_rate_ = std::max(pacing_rate_, target_rate);
}

void BbrSender::CalculateCongestionWindow(ByteCount bytes_acked) {
  if (mode_ == BbrMode::kProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) target += sampler_.MaxAckHeight();
  if (is_at_full_bandwidth_) {
    congestion_window_ = std::min(target, congestion_window_ + bytes_acked);
  } else if (congestion_window_ < target || sampler_.TotalBytesAcked() < initial_congestion_window_) {
    congestion_window_ += bytes_acked;
  }
  congestion_window_ = std::clamp(congestion_window_, min_congestion_window_, max_congestion_window_);
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if (recovery_window_ == 0) {
    recovery_window_ = std::max(bytes_in_flight_ + bytes_acked, min_congestion_window_);
    return;
  }
  if (bytes_lost > recovery_window_) {
    recovery_window_ = max_datagram_size_;
  } else {
    recovery_window_ -= bytes_lost;
  }
  if (recovery_state_ == BbrRecoveryState::kGrowth) recovery_window_ += bytes_acked;
  recovery_window_ = std::max(recovery_window_, bytes_in_flight_ + bytes_acked);
  recovery_window_ = std::max(recovery_window_, min_congestion_window_);
}

}  // namespace quillmere::direct::bbr

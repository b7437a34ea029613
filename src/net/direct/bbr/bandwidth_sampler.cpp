#include "net/direct/bbr/bandwidth_sampler.h"

#include <algorithm>

#include "net/direct/bbr/arith.h"

namespace quillmere::direct::bbr {

using internal::MulDivS;
using internal::MulDivU;
using internal::TruncS;

ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidth, RoundTripCount round_trip_count, Time ack_time,
                                      ByteCount bytes_acked) {
  const Duration since = ack_time - aggregation_epoch_start_time_;
  const ByteCount expected =
      aggregation_epoch_start_time_ == 0 || since <= 0 ? 0 : MulDivS(since, bandwidth, 8 * kSecond);
  if (aggregation_epoch_start_time_ == 0 ||
      aggregation_epoch_bytes_ <= TruncS(ack_aggregation_bandwidth_threshold_ * double(expected))) {
    // Acknowledgements no faster than the bandwidth explains: a new epoch.
    aggregation_epoch_bytes_ = bytes_acked;
    aggregation_epoch_start_time_ = ack_time;
    return 0;
  }
  aggregation_epoch_bytes_ += bytes_acked;
  const ByteCount extra = aggregation_epoch_bytes_ - expected;
  max_ack_height_filter_.Update(ExtraAckedEvent{extra, aggregation_epoch_bytes_, since}, round_trip_count);
  return extra;
}

BandwidthSampler::BandwidthSampler(RoundTripCount max_height_tracker_window_length)
    : connection_state_map_(256), max_ack_height_tracker_(max_height_tracker_window_length) {}

void BandwidthSampler::OnPacketSent(Time sent_time, PacketNumber packet_number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool is_retransmittable) {
  last_sent_packet_ = packet_number;
  if (!is_retransmittable) return;
  total_bytes_sent_ += bytes;
  if (bytes_in_flight == 0) {
    // The moment the pipe opens is the starting point for the rate of the
    // packets that follow.
    last_acked_packet_ack_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = sent_time;
  }
  // A number not above the last one recorded is refused and needs no record.
  (void)connection_state_map_.Emplace(
      packet_number,
      ConnectionStateOnSentPacket{
          .sent_time = sent_time,
          .size = bytes,
          .total_bytes_sent_at_last_acked_packet = total_bytes_sent_at_last_acked_packet_,
          .last_acked_packet_sent_time = last_acked_packet_sent_time_,
          .last_acked_packet_ack_time = last_acked_packet_ack_time_,
          .send_time_state = SendTimeState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_,
                                           total_bytes_lost_, bytes_in_flight + bytes},
      });
}

SendTimeState BandwidthSampler::OnPacketLost(PacketNumber packet_number, ByteCount bytes) {
  total_bytes_lost_ += bytes;
  if (const auto* sent = connection_state_map_.GetEntry(packet_number)) return sent->send_time_state;
  return SendTimeState{};
}

BandwidthSampler::BandwidthSample BandwidthSampler::OnPacketAcknowledged(Time ack_time,
                                                                         PacketNumber packet_number) {
  last_acked_packet_ = packet_number;
  const auto* found = connection_state_map_.GetEntry(packet_number);
  if (!found) return {};
  const ConnectionStateOnSentPacket sent = *found;

  total_bytes_acked_ += sent.size;
  total_bytes_sent_at_last_acked_packet_ = sent.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = sent.sent_time;
  last_acked_packet_ack_time_ = ack_time;

  // The app-limited phase ends once a packet sent after it is acknowledged.
  if (is_app_limited_ && (end_of_app_limited_phase_ == kNoPacket || end_of_app_limited_phase_ < packet_number))
    is_app_limited_ = false;

  if (sent.last_acked_packet_sent_time == 0) return {};

  Bandwidth send_rate = kInfiniteBandwidth;
  if (sent.sent_time > sent.last_acked_packet_sent_time) {
    send_rate = MulDivU(uint64_t(sent.send_time_state.total_bytes_sent - sent.total_bytes_sent_at_last_acked_packet),
                        uint64_t(kSecond), uint64_t(sent.sent_time - sent.last_acked_packet_sent_time));
    send_rate = send_rate > kInfiniteBandwidth / 8 ? kInfiniteBandwidth : send_rate * 8;
  }

  const Time a0_time = sent.last_acked_packet_ack_time;
  const ByteCount a0_bytes = sent.send_time_state.total_bytes_acked;
  if (ack_time <= a0_time) return {};
  Bandwidth ack_rate =
      MulDivU(uint64_t(total_bytes_acked_ - a0_bytes), uint64_t(kSecond), uint64_t(ack_time - a0_time));
  ack_rate = ack_rate > kInfiniteBandwidth / 8 ? kInfiniteBandwidth : ack_rate * 8;

  return BandwidthSample{
      .valid = true,
      .bandwidth = std::min(send_rate, ack_rate),
      .rtt = ack_time - sent.sent_time,
      .send_rate = send_rate,
      .state_at_send = sent.send_time_state,
  };
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(Time ack_time, std::span<const AckedPacket> acked,
                                                          std::span<const LostPacket> lost,
                                                          Bandwidth max_bandwidth, Bandwidth bandwidth_upper_bound,
                                                          RoundTripCount round_trip_count) {
  CongestionEventSample event;
  SendTimeState last_lost_state;
  for (const auto& p : lost) {
    const SendTimeState state = OnPacketLost(p.packet_number, p.bytes);
    if (state.is_valid) last_lost_state = state;
  }
  if (acked.empty()) {
    event.last_packet_send_state = last_lost_state;
    return event;
  }

  SendTimeState last_acked_state;
  for (const auto& p : acked) {
    const BandwidthSample sample = OnPacketAcknowledged(ack_time, p.packet_number);
    if (!sample.valid) continue;
    last_acked_state = sample.state_at_send;
    if (sample.rtt != 0) event.sample_rtt = std::min(event.sample_rtt, sample.rtt);
    if (sample.bandwidth > event.sample_max_bandwidth) {
      event.sample_max_bandwidth = sample.bandwidth;
      event.sample_is_app_limited = sample.state_at_send.is_app_limited;
    }
  }

  if (!last_lost_state.is_valid) {
    event.last_packet_send_state = last_acked_state;
  } else if (!last_acked_state.is_valid) {
    event.last_packet_send_state = last_lost_state;
  } else {
    event.last_packet_send_state =
        lost.back().packet_number > acked.back().packet_number ? last_lost_state : last_acked_state;
  }

  const Bandwidth estimate = std::min(std::max(max_bandwidth, event.sample_max_bandwidth), bandwidth_upper_bound);
  event.extra_acked = OnAckEventEnd(estimate, round_trip_count);
  return event;
}

void BandwidthSampler::OnAppLimited() {
  is_app_limited_ = true;
  end_of_app_limited_phase_ = last_sent_packet_;
}

ByteCount BandwidthSampler::OnAckEventEnd(Bandwidth bandwidth_estimate, RoundTripCount round_trip_count) {
  const ByteCount newly_acked = total_bytes_acked_ - total_bytes_acked_after_last_ack_event_;
  if (newly_acked == 0) return 0;
  total_bytes_acked_after_last_ack_event_ = total_bytes_acked_;
  return max_ack_height_tracker_.Update(bandwidth_estimate, round_trip_count, last_acked_packet_ack_time_,
                                        newly_acked);
}

}  // namespace quillmere::direct::bbr

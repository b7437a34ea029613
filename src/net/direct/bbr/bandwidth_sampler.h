#pragma once
// Delivery-rate estimation for the BBR sender: the connection's state is
// recorded at every sent packet, and each acknowledgement becomes a sample of
// the rate at which data was acknowledged between two acknowledgements, never
// above the rate at which it was sent. Beside it, a tracker of how many bytes
// arrive in acknowledgement bursts beyond what the bandwidth explains.

#include <cstdint>
#include <limits>
#include <span>

#include "net/direct/bbr/congestion.h"
#include "net/direct/bbr/packet_number_indexed_queue.h"
#include "net/direct/bbr/windowed_filter.h"

namespace quillmere::direct::bbr {

inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<Bandwidth>::max();
inline constexpr Duration kNoRtt = std::numeric_limits<Duration>::max();

using RoundTripCount = uint64_t;

// The connection's state when a packet was sent.
struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0;  // counting this packet
  ByteCount total_bytes_acked = 0;
  ByteCount total_bytes_lost = 0;
  ByteCount bytes_in_flight = 0;  // counting this packet
};

struct ConnectionStateOnSentPacket {
  Time sent_time = 0;
  ByteCount size = 0;
  ByteCount total_bytes_sent_at_last_acked_packet = 0;
  Time last_acked_packet_sent_time = 0;
  Time last_acked_packet_ack_time = 0;
  SendTimeState send_time_state;
};

// One measurement of acknowledgement aggregation; only extra_acked orders.
struct ExtraAckedEvent {
  ByteCount extra_acked = 0;
  ByteCount bytes_acked = 0;  // in the aggregation epoch so far
  Duration time_delta = 0;    // length of the epoch so far
};
struct MaxExtraAckedEventFunc {
  int operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const {
    return MaxFilter<ByteCount>{}(a.extra_acked, b.extra_acked);
  }
};

class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(RoundTripCount window) : max_ack_height_filter_(window) {}

  // Bytes acknowledged at ack_time beyond what bandwidth explains since the
  // epoch began; 0 when this acknowledgement starts a new epoch.
  ByteCount Update(Bandwidth bandwidth, RoundTripCount round_trip_count, Time ack_time, ByteCount bytes_acked);
  ByteCount Get() const { return max_ack_height_filter_.GetBest().extra_acked; }

 private:
  WindowedFilter<ExtraAckedEvent, MaxExtraAckedEventFunc> max_ack_height_filter_;
  Time aggregation_epoch_start_time_ = 0;
  ByteCount aggregation_epoch_bytes_ = 0;
  double ack_aggregation_bandwidth_threshold_ = 1.0;
};

// What one congestion event tells the sender.
struct CongestionEventSample {
  Bandwidth sample_max_bandwidth = 0;  // 0: none
  bool sample_is_app_limited = false;
  Duration sample_rtt = kNoRtt;
  SendTimeState last_packet_send_state;  // of the event's last packet
  ByteCount extra_acked = 0;
};

class BandwidthSampler {
 public:
  explicit BandwidthSampler(RoundTripCount max_height_tracker_window_length);

  void OnPacketSent(Time sent_time, PacketNumber packet_number, ByteCount bytes,
                    ByteCount bytes_in_flight, bool is_retransmittable);
  CongestionEventSample OnCongestionEvent(Time ack_time, std::span<const AckedPacket> acked,
                                          std::span<const LostPacket> lost, Bandwidth max_bandwidth,
                                          Bandwidth bandwidth_upper_bound, RoundTripCount round_trip_count);
  // Samples taken until the last packet sent so far is acknowledged are app-limited.
  void OnAppLimited();
  void RemoveObsoletePackets(PacketNumber least_unacked) { connection_state_map_.RemoveUpTo(least_unacked); }

  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  ByteCount MaxAckHeight() const { return max_ack_height_tracker_.Get(); }

  bool is_app_limited() const { return is_app_limited_; }
  PacketNumber last_acked_packet() const { return last_acked_packet_; }
  const PacketNumberIndexedQueue<ConnectionStateOnSentPacket>& connection_state_map() const {
    return connection_state_map_;
  }

 private:
  struct BandwidthSample {
    bool valid = false;
    Bandwidth bandwidth = 0;
    Duration rtt = 0;
    Bandwidth send_rate = 0;
    SendTimeState state_at_send;
  };

  BandwidthSample OnPacketAcknowledged(Time ack_time, PacketNumber packet_number);
  SendTimeState OnPacketLost(PacketNumber packet_number, ByteCount bytes);
  ByteCount OnAckEventEnd(Bandwidth bandwidth_estimate, RoundTripCount round_trip_count);

  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  Time last_acked_packet_sent_time_ = 0;
  Time last_acked_packet_ack_time_ = 0;
  PacketNumber last_sent_packet_ = kNoPacket;
  PacketNumber last_acked_packet_ = kNoPacket;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = kNoPacket;
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket> connection_state_map_;
  MaxAckHeightTracker max_ack_height_tracker_;
  ByteCount total_bytes_acked_after_last_ack_event_ = 0;
};

}  // namespace quillmere::direct::bbr

#pragma once
// The hook through which the direct path's QUIC transport hands its
// congestion control to a controller of our own (the BBR sender), and the
// adapter that turns the transport's per-packet bookkeeping into its calls.
//
// Times are nanoseconds of a monotonic clock whose origin lies an hour before
// the program started, so every real time is positive and 0 means none.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace quillmere::direct::bbr {

using ByteCount = int64_t;
using PacketNumber = int64_t;
inline constexpr PacketNumber kNoPacket = -1;
using Time = int64_t;      // 0: no time
using Duration = int64_t;  // nanoseconds
using Bandwidth = uint64_t;  // bits per second

inline constexpr Duration kMillisecond = 1'000'000;
inline constexpr Duration kSecond = 1'000'000'000;

struct AckedPacket {
  PacketNumber packet_number = kNoPacket;
  ByteCount bytes = 0;  // the packet's full size, as counted in bytes in flight
};
struct LostPacket {
  PacketNumber packet_number = kNoPacket;
  ByteCount bytes = 0;
};

// The connection's round-trip statistics, kept up to date by the transport.
// A controller keeps the view for its whole life and reads it when it needs.
class RTTStats {
 public:
  virtual ~RTTStats() = default;
  virtual Duration LatestRTT() const = 0;
  virtual Duration MinRTT() const = 0;
  virtual Duration SmoothedRTT() const = 0;
};

// A congestion controller as the transport calls it, always from the
// connection's own task, one call at a time.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual bool CanSend(ByteCount bytes_in_flight) const = 0;
  virtual ByteCount GetCongestionWindow() const = 0;
  // Whether the pacer allows a full-sized packet at now.
  virtual bool HasPacingBudget(Time now) const = 0;
  // One acknowledgement frame or loss-timer pass; never both lists empty.
  // The lists are valid during the call only.
  virtual void OnCongestionEvent(ByteCount prior_in_flight, Time event_time,
                                 std::span<const AckedPacket> acked,
                                 std::span<const LostPacket> lost) = 0;
  // bytes_in_flight: before this packet was added.
  virtual void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number,
                            ByteCount bytes, bool is_retransmittable) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // The earliest time the pacer allows the next packet; 0 for at once.
  virtual Time TimeUntilSend() const = 0;
};

// The transport's NewCongestionController setting. A factory that returns
// nullptr leaves the connection on the transport's own controller.
using NewCongestionController =
    std::function<std::unique_ptr<Controller>(const RTTStats& rtt_stats, ByteCount max_datagram_size)>;

// The adapter inside one connection's sent-packet bookkeeping. The transport
// lists each newly acknowledged and each lost packet that counted towards
// bytes in flight, then calls Report once per acknowledgement frame or
// loss-timer pass; the lists keep their storage from batch to batch.
class ExternalCongestion {
 public:
  explicit ExternalCongestion(NewCongestionController factory) : new_(std::move(factory)) {}

  // Makes the controller for a new connection or a path after migration; the
  // old one hears nothing more. False: the transport uses its own controller.
  bool Renew(const RTTStats& rtt_stats, ByteCount max_datagram_size);

  Controller* controller() const { return c_.get(); }

  void OnPacketSent(Time sent_time, ByteCount in_flight_before_send, PacketNumber packet_number,
                    ByteCount bytes, bool is_ack_eliciting) {
    if (c_) c_->OnPacketSent(sent_time, in_flight_before_send, packet_number, bytes, is_ack_eliciting);
  }
  void OnPacketAcked(PacketNumber packet_number, ByteCount bytes) {
    if (c_) acked_packets_.push_back({packet_number, bytes});
  }
  void OnPacketLost(PacketNumber packet_number, ByteCount bytes) {
    if (c_) lost_packets_.push_back({packet_number, bytes});
  }
  // Hands the gathered batch over as one event, if it holds anything.
  void Report(ByteCount prior_in_flight, Time event_time);

 private:
  NewCongestionController new_;
  std::unique_ptr<Controller> c_;
  std::vector<AckedPacket> acked_packets_;
  std::vector<LostPacket> lost_packets_;
};

}  // namespace quillmere::direct::bbr

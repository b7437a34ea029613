#pragma once
// For tests: the sent-packet bookkeeping of a QUIC transport reduced to what
// the congestion hook sees. It keeps bytes in flight, round-trip statistics
// and loss detection (3 packets or 9/8 of a round trip, as QUIC's loss
// recovery does) and calls its ExternalCongestion exactly as the transport
// does: a sent notice per packet, one report per acknowledgement frame or
// loss-timer pass, a fresh controller after migration.

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <span>

#include "net/direct/bbr/congestion.h"

namespace quillmere::direct::bbr::testing {

class FakeRttStats final : public RTTStats {
 public:
  Duration LatestRTT() const override { return latest_; }
  Duration MinRTT() const override { return min_; }
  Duration SmoothedRTT() const override { return smoothed_; }
  Duration MeanDeviation() const { return deviation_; }

  void Update(Duration sample) {
    latest_ = sample;
    if (!measured_) {
      measured_ = true;
      min_ = smoothed_ = sample;
      deviation_ = sample / 2;
      return;
    }
    min_ = std::min(min_, sample);
    deviation_ = (3 * deviation_ + std::abs(smoothed_ - sample)) / 4;
    smoothed_ = (7 * smoothed_ + sample) / 8;
  }
  // What a path migration leaves: no measurement, 100 ms everywhere.
  void ResetForMigration() {
    measured_ = false;
    min_ = latest_ = smoothed_ = 100 * kMillisecond;
    deviation_ = 0;
  }

 private:
  bool measured_ = false;
  Duration latest_ = 0, min_ = 0, smoothed_ = 0, deviation_ = 0;
};

class FakeTransport {
 public:
  enum class Kind { kData, kAckOnly, kPathProbe, kMtuProbe };

  explicit FakeTransport(NewCongestionController factory) : congestion_(std::move(factory)) {
    congestion_.Renew(rtt_, 1280);
    ReadWindow();
  }

  Controller* controller() const { return congestion_.controller(); }
  ByteCount bytes_in_flight() const { return bytes_in_flight_; }
  ByteCount window_stat() const { return window_stat_; }  // read after every event
  const FakeRttStats& rtt() const { return rtt_; }
  Time loss_time() const { return loss_time_; }
  PacketNumber next_packet_number() const { return next_; }
  bool Outstanding(PacketNumber n) const { return sent_.count(n) != 0; }

  PacketNumber Send(Time t, ByteCount size, Kind kind = Kind::kData) {
    const PacketNumber n = next_++;
    if (kind == Kind::kPathProbe) return n;  // tracked apart, never seen by the controller
    const bool ack_eliciting = kind != Kind::kAckOnly;
    if (ack_eliciting) {
      bytes_in_flight_ += size;
      sent_[n] = Sent{t, size};
      last_ack_eliciting_sent_ = t;
    }
    congestion_.OnPacketSent(t, ack_eliciting ? bytes_in_flight_ - size : bytes_in_flight_, n, size, ack_eliciting);
    return n;
  }
  // The transport skips a packet number now and then; acknowledging it is an error.
  void SkipPacketNumber() { skipped_.insert(next_++); }

  // One acknowledgement frame; false when it names a packet never sent or a
  // skipped number (a protocol error, reported to nobody).
  bool ReceiveAck(Time t, std::span<const PacketNumber> acked) {
    std::set<PacketNumber> numbers(acked.begin(), acked.end());
    if (numbers.empty()) return true;
    for (PacketNumber n : numbers)
      if (n < 0 || n >= next_ || skipped_.count(n)) return false;
    const ByteCount prior = bytes_in_flight_;
    const PacketNumber largest = *numbers.rbegin();
    for (PacketNumber n : numbers) {
      auto it = sent_.find(n);
      if (it == sent_.end()) continue;
      if (n == largest) rtt_.Update(t - it->second.time);
      congestion_.OnPacketAcked(n, it->second.size);
      bytes_in_flight_ -= it->second.size;
      sent_.erase(it);
    }
    largest_acked_ = std::max(largest_acked_, largest);
    DetectLosses(t);
    congestion_.Report(prior, t);
    ReadWindow();
    return true;
  }

  // The loss-detection timer in loss-time mode.
  void OnLossTimer(Time t) {
    const ByteCount prior = bytes_in_flight_;
    DetectLosses(t);
    congestion_.Report(prior, t);
    ReadWindow();
  }

  // When a probe time-out would fire for what is outstanding; 0 when nothing is.
  Time ProbeTimeout() const {
    if (sent_.empty()) return 0;
    return last_ack_eliciting_sent_ + rtt_.SmoothedRTT() + std::max(4 * rtt_.MeanDeviation(), kMillisecond) +
           25 * kMillisecond + (rtt_.SmoothedRTT() == 0 ? 300 * kMillisecond : 0);
  }

  // A path migration: outstanding packets are given up without telling the
  // controller, and a fresh one starts from 100 ms round trips.
  void Migrate() {
    rtt_.ResetForMigration();
    sent_.clear();
    bytes_in_flight_ = 0;
    loss_time_ = 0;
    congestion_.Renew(rtt_, 1200);
    ReadWindow();
  }

  void SetMaxDatagramSize(ByteCount size) {
    if (auto* c = controller()) c->SetMaxDatagramSize(size);
    ReadWindow();
  }

 private:
  struct Sent {
    Time time = 0;
    ByteCount size = 0;
  };

  void DetectLosses(Time now) {
    loss_time_ = 0;
    const Duration rtt = std::max(rtt_.LatestRTT(), rtt_.SmoothedRTT());
    const Duration delay = std::max(rtt * 9 / 8, kMillisecond);
    for (auto it = sent_.begin(); it != sent_.end() && it->first < largest_acked_;) {
      if (largest_acked_ - it->first >= 3 || it->second.time <= now - delay) {
        congestion_.OnPacketLost(it->first, it->second.size);
        bytes_in_flight_ -= it->second.size;
        it = sent_.erase(it);
        continue;
      }
      const Time when = it->second.time + delay;
      if (loss_time_ == 0 || when < loss_time_) loss_time_ = when;
      ++it;
    }
  }
  void ReadWindow() { window_stat_ = controller() ? controller()->GetCongestionWindow() : 32 * 1280; }

  ExternalCongestion congestion_;
  FakeRttStats rtt_;
  std::map<PacketNumber, Sent> sent_;  // ack-eliciting packets in flight
  std::set<PacketNumber> skipped_;
  PacketNumber next_ = 0;
  PacketNumber largest_acked_ = kNoPacket;
  ByteCount bytes_in_flight_ = 0;
  ByteCount window_stat_ = 0;
  Time loss_time_ = 0;
  Time last_ack_eliciting_sent_ = 0;
};

}  // namespace quillmere::direct::bbr::testing

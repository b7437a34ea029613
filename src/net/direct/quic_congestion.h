#pragma once
// The join between the QUIC library's congestion hook (ngtcp2_cc_hook, the
// project's graft onto ngtcp2) and the system's own controller: the
// connection's round-trip statistics as the controller sees them, and the
// hook's callbacks feeding a bbr::ExternalCongestion.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>

#include "net/direct/bbr/congestion.h"

namespace quillmere::direct {

// The connection's own statistics behind the controller's RTTStats. Before
// the first sample a fresh connection shows 0, a renewed one (after a reset
// of the congestion state) 100 ms, for all three values.
class ConnRttStats final : public bbr::RTTStats {
 public:
  void Attach(const ngtcp2_conn_stat* stat, bool after_reset) {
    stat_ = stat;
    after_reset_ = after_reset;
  }
  bbr::Duration LatestRTT() const override { return Sampled() ? bbr::Duration(stat_->latest_rtt) : Unsampled(); }
  bbr::Duration MinRTT() const override { return Sampled() ? bbr::Duration(stat_->min_rtt) : Unsampled(); }
  bbr::Duration SmoothedRTT() const override {
    return Sampled() ? bbr::Duration(stat_->smoothed_rtt) : Unsampled();
  }
  // The library's bookkeeping itself, for checks.
  const ngtcp2_conn_stat* stat() const { return stat_; }

 private:
  bool Sampled() const { return stat_ && stat_->min_rtt != UINT64_MAX; }
  bbr::Duration Unsampled() const { return after_reset_ ? 100 * bbr::kMillisecond : 0; }

  const ngtcp2_conn_stat* stat_ = nullptr;
  bool after_reset_ = false;
};

// One connection's hook. It must outlive the connection it is given to.
class CongestionHook {
 public:
  explicit CongestionHook(bbr::NewCongestionController factory);
  CongestionHook(const CongestionHook&) = delete;
  CongestionHook& operator=(const CongestionHook&) = delete;

  const ngtcp2_cc_hook* hook() const { return &hook_; }
  bbr::Controller* controller() const { return ext_.controller(); }
  // Packets declared lost that counted towards bytes in flight.
  uint64_t lost_packets() const { return lost_; }

 private:
  static int Renew(void* self, const ngtcp2_conn_stat* stat, uint64_t max_datagram_size, int after_reset);
  static void OnPacketSent(void* self, ngtcp2_tstamp sent, uint64_t in_flight_before, int64_t pkt_num,
                           uint64_t size, int in_flight);
  static void OnPacketAcked(void* self, int64_t pkt_num, uint64_t size);
  static void OnPacketLost(void* self, int64_t pkt_num, uint64_t size);
  static void Report(void* self, uint64_t prior_in_flight, ngtcp2_tstamp ts);
  static uint64_t Window(void* self);
  static int HasPacingBudget(void* self, ngtcp2_tstamp ts);
  static ngtcp2_tstamp TimeUntilSend(void* self);
  static void SetMaxDatagramSize(void* self, uint64_t size);

  bbr::ExternalCongestion ext_;
  ConnRttStats rtt_;
  ngtcp2_cc_hook hook_{};
  uint64_t lost_ = 0;
};

}  // namespace quillmere::direct

/*
 * Swaps a connection's controller and delivers its gathered acknowledgements and losses in
 * batches.
 */
#include "net/direct/bbr/congestion.h"

namespace quillmere::direct::bbr {

bool ExternalCongestion::Renew(const RTTStats& rtt_stats, ByteCount max_datagram_size) {
  c_.reset();
  // Drops packets gathered for the old controller.
  acked_packets_.clear();
  lost_packets_.clear();
  if (new_) c_ = new_(rtt_stats, max_datagram_size);
  return c_ != nullptr;
}

void ExternalCongestion::Report(ByteCount prior_in_flight, Time event_time) {
  if (!c_ || (acked_packets_.empty() && lost_packets_.empty())) return;
  c_->OnCongestionEvent(prior_in_flight, event_time, acked_packets_, lost_packets_);
  // Cleared only after the call, since the spans view these vectors.
  acked_packets_.clear();
  lost_packets_.clear();
}

}  // namespace quillmere::direct::bbr

#include "net/direct/quic_congestion.h"

namespace quillmere::direct {

namespace {
CongestionHook* Self(void* p) { return static_cast<CongestionHook*>(p); }
}  // namespace

CongestionHook::CongestionHook(bbr::NewCongestionController factory) : ext_(std::move(factory)) {
  hook_.user_data = this;
  hook_.renew = &CongestionHook::Renew;
  hook_.on_pkt_sent = &CongestionHook::OnPacketSent;
  hook_.on_pkt_acked = &CongestionHook::OnPacketAcked;
  hook_.on_pkt_lost = &CongestionHook::OnPacketLost;
  hook_.report = &CongestionHook::Report;
  hook_.cwnd = &CongestionHook::Window;
  hook_.has_pacing_budget = &CongestionHook::HasPacingBudget;
  hook_.time_until_send = &CongestionHook::TimeUntilSend;
  hook_.set_max_datagram_size = &CongestionHook::SetMaxDatagramSize;
}

int CongestionHook::Renew(void* self, const ngtcp2_conn_stat* stat, uint64_t max_datagram_size,
                          int after_reset) {
  CongestionHook* h = Self(self);
  h->rtt_.Attach(stat, after_reset != 0);
  return h->ext_.Renew(h->rtt_, bbr::ByteCount(max_datagram_size)) ? 1 : 0;
}

void CongestionHook::OnPacketSent(void* self, ngtcp2_tstamp sent, uint64_t in_flight_before, int64_t pkt_num,
                                  uint64_t size, int in_flight) {
  Self(self)->ext_.OnPacketSent(bbr::Time(sent), bbr::ByteCount(in_flight_before), pkt_num, bbr::ByteCount(size),
                                in_flight != 0);
}

void CongestionHook::OnPacketAcked(void* self, int64_t pkt_num, uint64_t size) {
  Self(self)->ext_.OnPacketAcked(pkt_num, bbr::ByteCount(size));
}

void CongestionHook::OnPacketLost(void* self, int64_t pkt_num, uint64_t size) {
  ++Self(self)->lost_;
  Self(self)->ext_.OnPacketLost(pkt_num, bbr::ByteCount(size));
}

void CongestionHook::Report(void* self, uint64_t prior_in_flight, ngtcp2_tstamp ts) {
  Self(self)->ext_.Report(bbr::ByteCount(prior_in_flight), bbr::Time(ts));
}

uint64_t CongestionHook::Window(void* self) { return uint64_t(Self(self)->controller()->GetCongestionWindow()); }

int CongestionHook::HasPacingBudget(void* self, ngtcp2_tstamp ts) {
  return Self(self)->controller()->HasPacingBudget(bbr::Time(ts)) ? 1 : 0;
}

ngtcp2_tstamp CongestionHook::TimeUntilSend(void* self) {
  return ngtcp2_tstamp(Self(self)->controller()->TimeUntilSend());
}

void CongestionHook::SetMaxDatagramSize(void* self, uint64_t size) {
  Self(self)->controller()->SetMaxDatagramSize(bbr::ByteCount(size));
}

}  // namespace quillmere::direct

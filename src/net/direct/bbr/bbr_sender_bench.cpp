#include <benchmark/benchmark.h>

#include "net/direct/bbr/bbr_sender.h"
#include "net/direct/bbr/fake_transport.h"

namespace quillmere::direct::bbr {
namespace {

// The sender's cost per packet sent and acknowledged, one acknowledgement
// frame per packet, with a steady 64 packets in flight.
void BM_SendAndAck(benchmark::State& state) {
  testing::FakeRttStats rtt;
  rtt.Update(20 * kMillisecond);
  BbrSender s(rtt, 1200);
  constexpr PacketNumber kInFlight = 64;
  constexpr Duration kGap = 100'000;  // 12 MB/s
  Time t = 3600 * kSecond;
  PacketNumber n = 0;
  for (; n < kInFlight; ++n, t += kGap) s.OnPacketSent(t, n * 1200, n, 1200, true);
  for (auto _ : state) {
    const AckedPacket acked[] = {{n - kInFlight, 1200}};
    s.OnCongestionEvent(kInFlight * 1200, t, acked, {});
    s.OnPacketSent(t, (kInFlight - 1) * 1200, n, 1200, true);
    benchmark::DoNotOptimize(s.TimeUntilSend());
    ++n;
    t += kGap;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendAndAck);

}  // namespace
}  // namespace quillmere::direct::bbr

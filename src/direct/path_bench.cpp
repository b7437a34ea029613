// Throughput of the direct path over loopback: 100 MiB in 16 KiB frames
// through the congestion hook and BBR, through the library's own controller,
// and through BBR with 5% of the sent datagrams dropped.

#include <benchmark/benchmark.h>

#include <thread>

#include "direct/path.h"

namespace quillmere::direct {
namespace {

using namespace std::chrono_literals;

constexpr size_t kFrame = 16 << 10;
constexpr size_t kTotal = 100 << 20;

std::unique_ptr<Path> OpenPath(Role role, bool reno, double drop) {
  Options o;
  o.role = role;
  o.timing.loopback = true;
  o.timing.reno = reno;
  o.timing.drop_sent = drop;
  return std::move(*Path::Open(std::move(o)));
}

void BM_Path(benchmark::State& state, bool reno, double drop) {
  const base::Bytes frame(kFrame, 0x5a);
  uint64_t lost = 0, packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto host = OpenPath(kHost, reno, drop);
    auto client = OpenPath(kClient, reno, drop);
    const auto ctx = base::Context::Background().WithTimeout(10s);
    base::Status accepted;
    std::thread accept([&] { accepted = host->ChooseAccepted(client->fp(), ctx); });
    auto dialed = client->ChooseDialed(Endpoint::V4(127, 0, 0, 1, host->port()), host->fp(), ctx);
    accept.join();
    if (!dialed || !accepted) {
      state.SkipWithError("the paths did not join");
      return;
    }
    state.ResumeTiming();
    std::thread writer([&] {
      for (size_t sent = 0; sent < kTotal; sent += kFrame) {
        if (!client->WriteFrame(frame)) return;
      }
    });
    size_t got = 0;
    while (got < kTotal) {
      auto f = host->ReadFrame();
      if (!f) break;
      got += f->size();
    }
    writer.join();
    state.PauseTiming();
    if (got != kTotal) state.SkipWithError("not every frame arrived");
    const Stats s = client->GetStats();
    lost += s.lost;
    packets += s.packets;
    (void)client->Close();
    (void)host->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  state.counters["lost"] = benchmark::Counter(double(lost), benchmark::Counter::kAvgIterations);
  state.counters["packets"] = benchmark::Counter(double(packets), benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(BM_Path, bbr, false, 0.0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_Path, builtin_reno, true, 0.0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_Path, bbr_loss5, false, 0.05)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace quillmere::direct

// Throughput of the direct path over loopback: 100 MiB in 16 KiB frames
// through the congestion hook and BBR, through the library's own controller,
// and through BBR with 5% of the sent datagrams dropped; and the three side
// by side, round after round, as ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <vector>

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

struct Run {
  double seconds = 0;
  Stats sent;  // the sender's
};

// One transfer of kTotal bytes on a new pair of paths; nothing when they did
// not join or a frame went missing. Only the transfer is timed.
std::optional<Run> Transfer(bool reno, double drop) {
  const base::Bytes frame(kFrame, 0x5a);
  auto host = OpenPath(kHost, reno, drop);
  auto client = OpenPath(kClient, reno, drop);
  const auto ctx = base::Context::Background().WithTimeout(10s);
  base::Status accepted;
  std::thread accept([&] { accepted = host->ChooseAccepted(client->fp(), ctx); });
  auto dialed = client->ChooseDialed(Endpoint::V4(127, 0, 0, 1, host->port()), host->fp(), ctx);
  accept.join();
  if (!dialed || !accepted) return std::nullopt;
  const auto start = base::Clock::now();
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
  Run run{std::chrono::duration<double>(base::Clock::now() - start).count(), client->GetStats()};
  (void)client->Close();
  (void)host->Close();
  if (got != kTotal) return std::nullopt;
  return run;
}

void BM_Path(benchmark::State& state, bool reno, double drop) {
  uint64_t lost = 0, packets = 0;
  for (auto _ : state) {
    auto run = Transfer(reno, drop);
    if (!run) return state.SkipWithError("the paths did not join, or a frame did not arrive");
    state.SetIterationTime(run->seconds);
    lost += run->sent.lost;
    packets += run->sent.packets;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  state.counters["lost"] = benchmark::Counter(double(lost), benchmark::Counter::kAvgIterations);
  state.counters["packets"] = benchmark::Counter(double(packets), benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(BM_Path, bbr, false, 0.0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_Path, builtin_reno, true, 0.0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_Path, bbr_loss5, false, 0.05)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Each round runs BBR, the library's controller and BBR under 5% loss one
// right after the other, in an order that turns each round, and keeps the
// round's own ratios: on a shared machine the load moves between rounds more
// than within one, so the medians of the rounds are the steady figures.
void BM_PathRatios(benchmark::State& state) {
  struct Way {
    bool reno;
    double drop;
  };
  constexpr std::array<Way, 3> kWays{{{false, 0.0}, {true, 0.0}, {false, 0.05}}};
  std::vector<double> library, loss;
  std::array<double, 3> total{};
  int round = 0;
  for (auto _ : state) {
    std::array<double, 3> secs{};
    for (int k = 0; k < 3; ++k) {
      const int w = (round + k) % 3;
      auto run = Transfer(kWays[w].reno, kWays[w].drop);
      if (!run) return state.SkipWithError("the paths did not join, or a frame did not arrive");
      secs[w] = run->seconds;
      total[w] += run->seconds;
    }
    ++round;
    library.push_back(secs[1] / secs[0]);  // BBR's rate over the library's
    loss.push_back(secs[0] / secs[2]);     // BBR's rate under loss over without
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  const double n = double(state.iterations());
  state.counters["bbr_MBps"] = double(kTotal) * n / total[0] / 1e6;
  state.counters["library_MBps"] = double(kTotal) * n / total[1] / 1e6;
  state.counters["loss5_MBps"] = double(kTotal) * n / total[2] / 1e6;
  state.counters["bbr_to_library_median"] = median(library);
  state.counters["loss5_to_none_median"] = median(loss);
  state.counters["bbr_to_library_min"] = *std::min_element(library.begin(), library.end());
  state.counters["bbr_to_library_max"] = *std::max_element(library.begin(), library.end());
  state.counters["loss5_to_none_min"] = *std::min_element(loss.begin(), loss.end());
  state.counters["loss5_to_none_max"] = *std::max_element(loss.begin(), loss.end());
}
BENCHMARK(BM_PathRatios)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(15);

}  // namespace
}  // namespace quillmere::direct

// The encoder's time per picture across thread counts, sizes and codecs, with
// pictures arriving at the stream's rate: the figures behind the rule that
// picks the encoder's threads.

#include <algorithm>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/linux/vscreen/encoder.h"

namespace quillmere::vscreen {
namespace {

void BM_Encode(benchmark::State& state) {
  // Widths follow from 16:9: 720 gives 1280, 1080 gives 1920 and 2160 gives 3840.
  const int h = int(state.range(0)), w = h * 16 / 9, threads = int(state.range(1));
  const bool hevc = state.range(2) != 0;
  const int fps = 60, pictures = 180;
  for (auto _ : state) {
    auto enc = OpenEncoder({.w = w, .h = h, .fps = fps, .kbps = h >= 2160 ? 40000 : 15000, .key_every = 600,
                            .threads = threads, .hevc = hevc});
    if (!enc) {
      state.SkipWithError(enc.error().message().c_str());
      return;
    }
    std::vector<double> ms;
    const auto interval = std::chrono::microseconds(1'000'000 / fps);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < pictures; ++i) {
      // Each wake-up is counted from begin, so encoding time does not add up into drift; a picture
      // that is already late starts at once.
      std::this_thread::sleep_until(begin + i * interval);
      DrawTestPicture((*enc)->Picture(), i, {.shown = true, .x = w / 2, .y = h / 2});
      // The clock starts after the drawing, so only Encode is measured.
      const auto t0 = std::chrono::steady_clock::now();
      if (!(*enc)->Encode(i, i == 0)) break;
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    // Dropping 10 from at least 20 leaves enough to index. A shorter run sets no counters.
    if (ms.size() < 20) continue;
    ms.erase(ms.begin(), ms.begin() + 10);  // the start-up pictures
    std::sort(ms.begin(), ms.end());
    // A full run keeps 170 times, so p50 is ms[85] and p99 is ms[168], the second slowest.
    // over_frame counts those above about 16.67 ms.
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["over_frame"] = double(std::count_if(ms.begin(), ms.end(), [&](double m) { return m > 1000.0 / fps; }));
  }
}
// One iteration already plays 180 paced pictures, about three seconds. The benchmark's own time
// includes the sleeps, so the counters carry the result.
BENCHMARK(BM_Encode)
    ->ArgsProduct({{720, 1080, 2160}, {1, 2, 3, 4, 6, 8, 14}, {0, 1}})
    ->ArgNames({"h", "threads", "hevc"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillmere::vscreen

#include <benchmark/benchmark.h>

#include "core/base/json.h"
#include "core/stats/sampler.h"

namespace quillmere::stats {
namespace {

// One sample of this system, as the statistics stream takes each second.
void BM_Sample(benchmark::State& state) {
  Sampler sampler("bench", 1920, 1080);
  sampler.Sample();
  for (auto _ : state) benchmark::DoNotOptimize(base::WriteJson(sampler.Sample(), base::kJsonSorted));
  sampler.Close();
}
BENCHMARK(BM_Sample)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere::stats

// Converting the usual shared mix (44.1 kHz float stereo) to the phones'
// 48 kHz 16-bit chunks, 10 ms packets at a time as the recorder reads them.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sound/convert.h"

namespace quillmere::sound {
namespace {

void BM_Convert44kFloat(benchmark::State& state) {
  const Format in{44100, 2, 32, true};
  std::vector<float> tone(441 * 2);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.5 * std::sin(i * 0.0712));
  std::vector<uint8_t> packet(tone.size() * 4);
  std::memcpy(packet.data(), tone.data(), packet.size());
  Chunker chunker(in);
  size_t bytes = 0;
  const Deliver count = [&](std::span<const uint8_t> c, base::Clock::time_point) { bytes += c.size(); };
  const auto at = base::Clock::now();
  for (auto _ : state) {
    chunker.Packet(packet, false, at, count);
  }
  benchmark::DoNotOptimize(bytes);
  // Each packet is 10 ms of sound: the rate below is how many seconds of sound a second of one core converts.
  state.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.01, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Convert44kFloat);

}  // namespace
}  // namespace quillmere::sound

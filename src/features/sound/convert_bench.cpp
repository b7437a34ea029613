// Converting the usual shared mix (44.1 kHz float stereo) to the phones'
// 48 kHz 16-bit chunks, 10 ms packets at a time as the recorder reads them.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "features/sound/convert.h"

// Every allocation of the process is counted, so the figures show that packets cost none.
namespace {
std::atomic<int64_t> allocations{0};
}  // namespace

void* operator new(size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The replacements pair malloc with free, which GCC cannot see through.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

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
  chunker.Packet(packet, false, at, count);  // the first packet primes the converter
  const int64_t before = allocations.load();
  for (auto _ : state) {
    chunker.Packet(packet, false, at, count);
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  // Each packet is 10 ms of sound: the rate below is how many seconds of sound a second of one core converts.
  state.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.01, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Convert44kFloat);

}  // namespace
}  // namespace quillmere::sound

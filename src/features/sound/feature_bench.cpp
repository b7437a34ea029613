// The computer's sound from a real sound server to a phone: a tone plays into
// the program's sink for five seconds, and each chunk's time from its capture
// (parec's read) to its arrival at the phone is measured.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/base/bytes.h"
#include "host/host.h"
#include "host/phone_testing.h"
#include "core/protocol/kinds.h"
#include "features/sound/feature.h"
#include "host/screen/fake_screen.h"
#include "features/sound/pulse.h"
#include "features/sound/pulse_testing.h"

namespace quillmere::sound {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void BM_SoundCaptureToPhone(benchmark::State& state) {
  sound::testing::PulseServer server;
  if (std::string lacking = server.Lacking(); !lacking.empty()) {
    state.SkipWithError(lacking.c_str());
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("qm-sound-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto store = store::Store::Open(dir.string());
  if (!store) {
    state.SkipWithError("no store");
    return;
  }
  (*store)->Offer();
  host::Config cfg;
  cfg.name = "Studio PC";
  auto host = host::Host::NewOn(**store, std::make_shared<host::screen::FakeScreen>(), cfg);
  auto env = server.Env();
  sound::Feature::Times times;
  times.settle = 10ms;
  auto sound = sound::Feature::Attach(*host, sound::PulseRecorder([env] { return env; }), times);
  (void)host->Listen("127.0.0.1:0");
  auto phone = host::PairedPhone(**store, host->ListeningPort(), 3);
  if (!phone) {
    state.SkipWithError("no phone");
    return;
  }
  phone->Send(protocol::kClientInfo, R"({"name":"Bench phone","settings":{"audio":true}})");
  if (!phone->NextOf(protocol::kSoundFormat, 5s)) {
    state.SkipWithError("no SOUND_FORMAT");
    return;
  }
  for (int i = 0; i < 500 && !sound->Recording(); ++i) std::this_thread::sleep_for(5ms);
  if (!sound->Recording()) {
    state.SkipWithError("not recording");
    return;
  }

  std::vector<double> ms;
  for (auto _ : state) {
    std::thread play([&] { server.Play(sound::testing::PulseServer::Tone(440, 5, 6000)); });
    // The first chunk may wait for the sink to wake; then they come every 20 ms until the tone ends.
    for (auto r = phone->NextOf(protocol::kSoundChunk, 5s); r; r = phone->NextOf(protocol::kSoundChunk, 1s)) {
      const auto now = base::Clock::now();
      const auto at = host->Started() + std::chrono::microseconds(base::GetU64(r->payload().data()));
      ms.push_back(std::chrono::duration<double, std::milli>(now - at).count());
    }
    play.join();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["chunks"] = static_cast<double>(ms.size());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
    state.counters["max_ms"] = ms.back();
  }
  sound->Close();
  host.reset();
  store->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_SoundCaptureToPhone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillmere::sound

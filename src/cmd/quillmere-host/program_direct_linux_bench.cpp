// The built program's move onto the direct path, from the phone's offer to
// its first record over QUIC: the Linux program and, in the same run, the
// Windows program under wine where QM_WINDOWS_PROGRAM names it. Each move is
// a fresh program with a fresh link, over this machine's own address.

#include <benchmark/benchmark.h>

#include <thread>

#include "cmd/quillmere-host/program_direct_testing.h"

namespace quillmere::cmd {
namespace {

void BM_OfferToFirstRecord(benchmark::State& state, bool windows) {
  const auto build = windows ? testing::WindowsBuild() : testing::LinuxBuild();
  if (!build) {
    state.SkipWithError(windows ? "QM_WINDOWS_PROGRAM names no Windows program" : "the program is not built");
    return;
  }
  const auto own = testing::OwnAddress();
  if (!own) {
    state.SkipWithError("this machine has no address a direct path may offer");
    return;
  }
  for (auto _ : state) {
    testing::ProgramScene scene(*build);
    if (!scene.ok() || !scene.Link()) {
      state.SkipWithError(("the program did not link through the relay:\n" + scene.Log()).c_str());
      return;
    }
    scene.StartPings();
    if (!scene.Pongs(20)) {
      state.SkipWithError("no pongs over the relay");
      return;
    }
    auto moved = scene.Move(*own);
    if (!moved.st) {
      std::this_thread::sleep_for(std::chrono::seconds(12));
      state.SkipWithError((moved.st.error().message() + "\n" + scene.Log()).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(moved.to_first).count());
  }
}

BENCHMARK_CAPTURE(BM_OfferToFirstRecord, linux, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_OfferToFirstRecord, windows_under_wine, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace quillmere::cmd

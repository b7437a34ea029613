// The folder walk against du over one tree of 10,000, 100,000 and 1,000,000
// files (1,000 to a folder, every 100th holding a byte, every 1,000th a hard
// link), made in a temporary folder that is removed after: files walked per
// second beside `du -s --apparent-size` and `du -s` on the same tree, all
// with a warm cache, and the process's peak memory after each size, which
// must stay flat as the tree grows.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "agents/disk/walk.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::disk {
namespace {

namespace fs = std::filesystem;

void MakeTree(const fs::path& root, int64_t files) {
  constexpr int64_t kPerFolder = 1000;
  for (int64_t i = 0; i < files; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i / kPerFolder));
    if (i % kPerFolder == 0) fs::create_directories(folder);
    const fs::path file = folder / ("f" + std::to_string(i));
    if (i % 1000 == 999) {
      fs::create_hard_link(root / "d0" / "f0", file);
      continue;
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    if (i % 100 == 0 && ::write(fd, "x", 1) != 1) std::abort();
    ::close(fd);
  }
}

double Seconds(const std::string& command) {
  const auto began = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_WalkBesideDu(benchmark::State& state) {
  const int64_t files = state.range(0);
  base::TempDir tmp("qm-disk-bench");
  MakeTree(tmp / "tree", files);
  const std::string tree = (tmp / "tree").string();
  Measured m;
  for (auto _ : state) {
    m = MeasureFolder(tree, {}, {}, false);
    benchmark::DoNotOptimize(m);
  }
  state.counters["entries"] = double(m.files);
  state.counters["files_per_s"] = benchmark::Counter(double(m.files) * double(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  const double apparent = Seconds("du -s --apparent-size '" + tree + "' >/dev/null");
  const double du = Seconds("du -s '" + tree + "' >/dev/null");
  state.counters["du_apparent_files_per_s"] = apparent > 0 ? double(m.files) / apparent : 0;
  state.counters["du_files_per_s"] = du > 0 ? double(m.files) / du : 0;
  state.counters["peak_kib"] = double(PeakKiB());
}
BENCHMARK(BM_WalkBesideDu)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quillmere::agents::disk

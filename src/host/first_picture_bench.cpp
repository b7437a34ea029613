// From HELLO to the first decoded picture through the whole host, on the
// virtual screen at 1920×1080: a phone links, asks for pictures and decodes
// the first one. A process loads the video libraries once, so every first
// link is made in a fresh process of this benchmark (it starts itself again),
// and the later links follow in the same process, as they do on a computer.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "host/decoder_testing.h"
#include "host/host.h"
#include "host/phone_testing.h"
#include "platform/linux/vscreen/vscreen.h"

namespace quillmere::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kProcesses = 10;
constexpr int kLater = 3;  // links after the first in each process
constexpr const char* kChildFlag = "QM_FIRST_PICTURE_CHILD";

double Ms(base::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One process's links: the first, then the later ones, each from HELLO to a
// decoded picture; empty when a link gave no picture.
std::vector<double> Links() {
  const fs::path dir = fs::temp_directory_path() / ("qm-first-picture-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::vector<double> ms;
  {
    auto store = store::Store::Open(dir.string());
    if (!store) return {};
    (*store)->Offer();
    auto scr = vscreen::New({.w = 1920, .h = 1080, .hz = 60});
    if (!scr) return {};
    Config cfg;
    cfg.name = "Bench PC";
    auto host = Host::NewOn(**store, *scr, cfg);
    if (!host->Listen("127.0.0.1:0")) return {};
    base::Bytes key;
    for (int round = 0; round <= kLater; ++round) {
      auto phone = round == 0 ? PairedPhone(**store, host->ListeningPort(), 44)
                              : KnownPhone(host->ListeningPort(), 44, key);
      if (!phone) return {};
      const auto hello = base::Clock::now();
      key = phone->key;
      phone->Send(protocol::kClientInfo, R"({"name":"Bench phone","maxPixels":2088960})");
      PictureDecoder dec;
      if (!NextPicture(*phone, dec, 10s)) return {};
      ms.push_back(Ms(base::Clock::now() - hello));
      phone.reset();
      std::this_thread::sleep_for(300ms);  // the phone comes back a while later
    }
    host->Close();
  }
  fs::remove_all(dir);
  return ms;
}

// The child's run: its figures on one line of standard output.
void BM_FirstPictureChild(benchmark::State& state) {
  if (std::getenv(kChildFlag) == nullptr) {
    state.SkipWithError("started by BM_FirstPicture only");
    return;
  }
  for (auto _ : state) {
    const auto ms = Links();
    std::printf("first-picture:");
    for (double m : ms) std::printf(" %.2f", m);
    std::printf("\n");
    std::fflush(stdout);
  }
}
BENCHMARK(BM_FirstPictureChild)->Iterations(1);

// The figures of one fresh process, read from its output.
std::vector<double> RunChild() {
  const std::string cmd =
      std::string(kChildFlag) + "=1 /proc/" + std::to_string(::getpid()) +
      "/exe --benchmark_filter='^BM_FirstPictureChild/' --benchmark_format=json 2>/dev/null";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) return {};
  std::vector<double> ms;
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string text(line);
    if (text.rfind("first-picture:", 0) != 0) continue;
    const char* p = text.c_str() + 14;
    char* end = nullptr;
    for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
      ms.push_back(v);
      p = end;
    }
  }
  ::pclose(out);
  return ms;
}

void BM_FirstPicture(benchmark::State& state) {
  if (std::getenv(kChildFlag) != nullptr) {
    state.SkipWithError("a child measures only its own links");
    return;
  }
  for (auto _ : state) {
    std::vector<double> first, later;
    for (int i = 0; i < kProcesses; ++i) {
      const auto ms = RunChild();
      if (ms.size() != kLater + 1) {
        state.SkipWithError("a link gave no picture");
        return;
      }
      first.push_back(ms[0]);
      later.insert(later.end(), ms.begin() + 1, ms.end());
    }
    std::sort(first.begin(), first.end());
    std::sort(later.begin(), later.end());
    std::printf(
        "HELLO to the first decoded picture, virtual screen 1920x1080: first link median %.1f ms, max %.1f ms "
        "(of %d processes); later links median %.1f ms, max %.1f ms (of %zu)\n",
        first[first.size() / 2], first.back(), kProcesses, later[later.size() / 2], later.back(), later.size());
    state.counters["first_median_ms"] = first[first.size() / 2];
    state.counters["first_max_ms"] = first.back();
    state.counters["later_median_ms"] = later[later.size() / 2];
    state.counters["later_max_ms"] = later.back();
  }
}
BENCHMARK(BM_FirstPicture)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillmere::host

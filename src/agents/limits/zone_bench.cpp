// The zone reader against the C library's own conversion: every zone of the
// machine's tzdata at 10,000 instants from 1900 to 2100 (the footer rule's
// years included) must give the same offset and local time; and what reading
// one zone costs.

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <benchmark/benchmark.h>

#include "agents/limits/zone.h"
#include "core/base/files.h"

namespace quillmere::agents::limits {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoot = "/usr/share/zoneinfo";

// Lists names relative to kRoot. The posix and right trees are cut off before the iterator enters
// them, and entries that are no zones drop out by their name (zone1970.tab has a dot) or by
// lacking the TZif magic. Sorting is needed because directory order is unspecified.
std::vector<std::string> AllZones() {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(kRoot); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), kRoot).string();
    if (rel.starts_with("posix") || rel.starts_with("right")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !ValidZoneName(rel)) continue;
    auto data = base::ReadFile(it->path());
    if (data && data->starts_with("TZif")) out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// TZ and tzset act on the whole process, and localtime_r need not read TZ by itself, so both are
// set anew for each zone before its instants. TZ keeps the last zone's value afterwards.
void BM_EveryZoneAgainstTheCLibrary(benchmark::State& state) {
  const int64_t from = -2208988800;  // 1900-01-01
  const int64_t to = 4102444800;     // 2100-01-01
  constexpr int kInstants = 10000;
  int64_t zones = 0, differences = 0;
  for (auto _ : state) {
    for (const std::string& name : AllZones()) {
      auto data = base::ReadFile(fs::path(kRoot) / name);
      auto zone = Zone::Parse(*data, name);
      if (!zone) {
        ++differences;
        std::cerr << name << ": " << zone.error().message() << "\n";
        continue;
      }
      ::setenv("TZ", (std::string(":") + kRoot + "/" + name).c_str(), 1);
      ::tzset();
      ++zones;
      for (int i = 0; i < kInstants; ++i) {
        // The step is 6311433600 / 9999 = 631206 s, about 7.3 days, so the time of day shifts from
        // one instant to the next. The division rounds down, and the last instant falls 4806 s
        // short of 2100.
        const int64_t t = from + (to - from) / (kInstants - 1) * i;
        const time_t tt = t;
        struct tm tm {};
        ::localtime_r(&tt, &tm);
        const Civil c = (*zone)->At(t);
        if (c.offset != tm.tm_gmtoff || c.year != tm.tm_year + 1900 || c.month != tm.tm_mon + 1 || c.day != tm.tm_mday ||
            c.hour != tm.tm_hour || c.minute != tm.tm_min || c.second != tm.tm_sec) {
          // Differences go on being counted after the tenth, but are no longer printed.
          if (++differences <= 10) std::cerr << name << " at " << t << ": " << c.offset << " vs " << tm.tm_gmtoff << "\n";
        }
      }
    }
  }
  state.counters["zones"] = double(zones);
  state.counters["instants"] = double(zones * kInstants);
  state.counters["differences"] = double(differences);
}
// One iteration is a full comparison; more would add the same zones to the counters again.
BENCHMARK(BM_EveryZoneAgainstTheCLibrary)->Iterations(1)->Unit(benchmark::kMillisecond);

// Uses LoadZoneFile because IanaZone would answer from its cache after the first call.
void BM_ReadOneZone(benchmark::State& state) {
  const std::string path = std::string(kRoot) + "/America/New_York";
  for (auto _ : state) {
    auto z = LoadZoneFile(path);
    benchmark::DoNotOptimize(z);
  }
}
BENCHMARK(BM_ReadOneZone)->Unit(benchmark::kMicrosecond);

// The lookup stays outside the loop, and t moves on an hour each time, so the instants differ.
void BM_LocalTimeOfOneInstant(benchmark::State& state) {
  auto z = IanaZone("Europe/Berlin");
  int64_t t = 1700000000;
  for (auto _ : state) benchmark::DoNotOptimize(z->At(t += 3600));
}
BENCHMARK(BM_LocalTimeOfOneInstant);

}  // namespace
}  // namespace quillmere::agents::limits

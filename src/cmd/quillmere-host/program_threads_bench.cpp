// Two hundred paired phones on TCP that each ask the built program for what a
// phone's agent and desk screens show: the agent in front, the sessions, the
// usage limits, the statistics and the Control Deck. The figure is the host
// process's threads: before the phones come, at the peak while they ask and
// are answered, and once they have gone; and the pings' round trips meanwhile
// (median and longest), which no other link's work may hold up.
// QM_PROGRAM_UNDER_TEST names another build of the program to measure.

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/base/eventually_testing.h"
#include "core/base/json.h"

#include "cmd/quillmere-host/program_bench_testing.h"
#include "core/protocol/kinds.h"
#include "host/phone_testing.h"
#include "net/store/store.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPhones = 200;
constexpr auto kAsking = 5s;     // how long the phones keep reading once all have been answered
constexpr auto kPingEvery = 1s;  // within the host's 8 s of silence

// "Threads" of /proc/<pid>/status; -1 once the process is gone.
int64_t ThreadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoll(line.substr(8));
  }
  return -1;
}

std::string Deck() {
  const base::Json everywhere = base::ParseJson(
      R"({"pages":[{"id":"main","name":"Main","keys":[{"id":"esc","label":"Esc","action":{"t":"cmd","cmd":{"key":53}}}]}]})")
                                    .value();
  return base::WriteJson(base::Json{{"v", 1}, {"rev", 1}, {"format", 7}, {"uses", "everywhere"}, {"notify", true},
                                    {"everywhere", everywhere}});
}

void BM_PhonesAsking(benchmark::State& state) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  // A folder per run: a repeated run would otherwise take away the host's log
  // that the one before kept for a phone that lost its link.
  static int runs = 0;
  const fs::path dir = testing::FreshFolder("qm-threads-bench-" + std::to_string(++runs));
  const fs::path data = dir / "data";
  std::vector<base::Bytes> keys(kPhones);
  {
    auto store = store::Store::Open(data.string());
    if (!store) {
      state.SkipWithError("store");
      return;
    }
    (*store)->Offer();
    for (int i = 0; i < kPhones; ++i) {
      wire::DeviceId id{};
      id.fill(static_cast<uint8_t>(i + 1));
      auto d = (*store)->AddDevice(id, "");
      if (!d) {
        state.SkipWithError("pairing");
        return;
      }
      keys[i] = base::HexDecode(d->key).value();
    }
  }
  const int port = testing::FreePort();
  const pid_t host =
      testing::StartHost(dir, data, port, {.name = "Bench PC", .env = {"HOME=" + (dir / "home").string()}});
  testing::Reaped reaped{host};
  if (!testing::HostMade(dir, {data / "running.json"}, 20s)) {
    state.SkipWithError("the host did not start");
    return;
  }
  std::this_thread::sleep_for(1s);  // its start-up tasks settle
  const int64_t before = ThreadsOf(host);

  std::atomic<int64_t> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      const int64_t n = ThreadsOf(host);
      if (n > peak.load()) peak.store(n);
      std::this_thread::sleep_for(5ms);
    }
  });

  // No picture (a phone that takes it ends the one before): what is
  // measured is the agents' and the desk's records.
  const std::string info =
      base::WriteJson(base::Json{{"name", "Bench"}, {"agents", 1}, {"agentSessions", 1}, {"pairOnly", true}});
  const std::string deck = Deck();
  // Each phone on a thread of the benchmark's: it links, asks, then pings
  // now and then and reads everything up to each answer, until told to go.
  std::atomic<int> linked{0}, answered{0}, kept{0};
  std::atomic<bool> going{false};
  std::mutex lost_mu;
  std::map<std::string, int> lost;  // why phones lost their links
  std::vector<double> rtt_ms;       // every ping's round trip, under lost_mu
  std::vector<std::thread> phones;
  std::array<std::mutex, 4> linking;  // four handshakes at a time
  for (auto _ : state) {
    for (int i = 0; i < kPhones; ++i) {
      phones.emplace_back([&, i] {
        std::unique_ptr<host::Phone> phone;
        {
          // The host closes the oldest of too many handshakes from one address.
          std::lock_guard lock(linking[i % linking.size()]);
          phone = host::KnownPhone(port, static_cast<uint8_t>(i + 1), keys[i]);
        }
        if (!phone) {
          std::lock_guard lock(lost_mu);
          ++lost["linking"];
          return;
        }
        ++linked;
        phone->Send(protocol::kClientInfo, info);
        phone->Send(protocol::kAgentWatch, R"({"on":true})");
        phone->Send(protocol::kLimitsWatch, R"({"on":true,"alerts":true})");
        phone->Send(protocol::kStatsWatch, std::string_view("\x01", 1));
        phone->Send(protocol::kDeckLayout, deck);
        bool counted = false;
        while (!going.load()) {
          const auto sent = std::chrono::steady_clock::now();
          phone->Send(protocol::kPing, "thrdbnch");
          if (!phone->NextOf(protocol::kPong, 5s)) {
            std::lock_guard lock(lost_mu);
            ++lost[phone->last_error.message()];
            return;
          }
          {
            std::lock_guard lock(lost_mu);
            rtt_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
          }
          if (!std::exchange(counted, true)) ++answered;
          std::this_thread::sleep_for(kPingEvery);
        }
        ++kept;  // still linked at the end
      });
    }
    base::Eventually([&] { return answered.load() == kPhones; }, 60s);
    std::this_thread::sleep_for(kAsking);
  }
  going.store(true);
  for (auto& t : phones) t.join();
  // The host lets go of the links' threads, if any, once they end.
  int64_t after = ThreadsOf(host);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    const int64_t n = ThreadsOf(host);
    if (n == after && i > 20) break;
    after = n;
  }
  sampling.store(false);
  sampler.join();
  kill(host, SIGINT);
  const int ended = testing::Wait(host, 20s);
  // The host's log stays when some phone lost its link.
  if (kept.load() == kPhones) {
    fs::remove_all(dir);
  } else {
    for (const auto& [why, n] : lost) std::printf("%d phone(s) lost their link: %s\n", n, why.c_str());
    std::printf("the host's log: %s\n", (dir / "host.err").c_str());
  }

  std::sort(rtt_ms.begin(), rtt_ms.end());
  if (!rtt_ms.empty()) {
    state.counters["ping_median_ms"] = rtt_ms[rtt_ms.size() / 2];
    state.counters["ping_p99_ms"] = rtt_ms[rtt_ms.size() * 99 / 100];
    state.counters["ping_max_ms"] = rtt_ms.back();
  }
  state.counters["phones"] = linked.load();
  state.counters["answered"] = answered.load();
  state.counters["kept"] = kept.load();
  state.counters["threads_before"] = static_cast<double>(before);
  state.counters["threads_peak"] = static_cast<double>(peak.load());
  state.counters["threads_after"] = static_cast<double>(after);
  std::printf("%d phones linked, %d answered, %d still linked at the end: host threads %lld before, %lld at the peak, %lld after; exit %d\n",
              linked.load(), answered.load(), kept.load(), static_cast<long long>(before), static_cast<long long>(peak.load()),
              static_cast<long long>(after), ended);
}

BENCHMARK(BM_PhonesAsking)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillmere::cmd

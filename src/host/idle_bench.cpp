// A thousand paired phones linked at once that only ping now and then: what
// the host process costs in threads and memory while its links idle. The
// phones run in a child process, so the figures are the host's alone.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "host/host.h"
#include "host/kinds.h"
#include "host/phone_testing.h"
#include "screen/fake_screen.h"

namespace quillmere::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kLinks = 1000;
constexpr auto kIdle = 10s;       // how long the links idle once all are up
constexpr auto kPingEvery = 3s;   // within the host's 8 s of silence

struct Paired {
  wire::DeviceId id{};
  base::Bytes key;
};

// A line of /proc/self/status, as a number ("Threads", "VmRSS" in kB).
int64_t Status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t n) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The child: links every device, says so, then pings each link until told to stop.
[[noreturn]] void Phones(int from_host, int to_host) {
  int port = 0;
  if (!ReadAll(from_host, &port, sizeof port)) _exit(1);
  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 0; i < kLinks; ++i) {
    Paired p;
    p.key.resize(32);
    if (!ReadAll(from_host, p.id.data(), p.id.size()) || !ReadAll(from_host, p.key.data(), p.key.size())) _exit(1);
    auto phone = Phone::Dial(port);
    if (!phone) _exit(2);
    auto client = wire::ClientHandshake::KnownDevice(p.id, p.key);
    if (!client || !phone->Link(*client) || !phone->NextOf(kHello)) _exit(3);
    phones.push_back(std::move(phone));
  }
  const char up = 'u';
  if (!WriteAll(to_host, &up, 1)) _exit(4);
  for (;;) {
    for (auto& p : phones) p->Send(kPing, "idlebnch");
    for (auto& p : phones) {
      if (!p->NextOf(kPong)) _exit(5);
    }
    // A byte from the host, or its pipe closing, ends the phones.
    fd_set in;
    FD_ZERO(&in);
    FD_SET(from_host, &in);
    timeval wait{.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kPingEvery).count(), .tv_usec = 0};
    if (::select(from_host + 1, &in, nullptr, nullptr, &wait) != 0) _exit(0);
  }
}

void BM_IdleLinks(benchmark::State& state) {
  // Each side holds a socket a link.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  // Before any thread starts here, so the child begins clean.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    Phones(to_child[0], from_child[1]);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  const fs::path dir = fs::temp_directory_path() / ("qm-idle-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto store = store::Store::Open(dir.string());
  if (!store) {
    state.SkipWithError("store");
    return;
  }
  (*store)->Offer();
  std::vector<Paired> devices(kLinks);
  for (int i = 0; i < kLinks; ++i) {
    base::PutU32(devices[i].id.data(), static_cast<uint32_t>(i + 1));
    auto d = (*store)->AddDevice(devices[i].id, "");
    if (!d) {
      state.SkipWithError("pairing");
      return;
    }
    devices[i].key = base::HexDecode(d->key).value();
  }
  const int64_t threads_before = Status("Threads");
  Config cfg;
  cfg.name = "Bench PC";
  auto host = Host::NewOn(**store, std::make_shared<screen::FakeScreen>(), cfg);
  if (!host->Listen("127.0.0.1:0")) {
    state.SkipWithError("listen");
    return;
  }
  const int port = host->ListeningPort();
  bool sent = WriteAll(to_child[1], &port, sizeof port);
  for (const auto& d : devices) {
    sent = sent && WriteAll(to_child[1], d.id.data(), d.id.size()) && WriteAll(to_child[1], d.key.data(), d.key.size());
  }
  const auto start = base::Clock::now();
  char up = 0;
  if (!sent || !ReadAll(from_child[0], &up, 1)) {
    state.SkipWithError("the phones did not link");
    return;
  }
  const double link_s = std::chrono::duration<double>(base::Clock::now() - start).count();
  int64_t threads = 0, rss_kb = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(kIdle);
    threads = Status("Threads");
    rss_kb = Status("VmRSS");
  }
  const size_t linked = host->Linked().size();
  ::close(to_child[1]);  // the phones stop
  int status = 0;
  ::waitpid(child, &status, 0);
  host.reset();
  store->reset();
  fs::remove_all(dir);

  state.counters["links"] = static_cast<double>(linked);
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["threads_before_host"] = static_cast<double>(threads_before);
  state.counters["rss_MB"] = static_cast<double>(rss_kb) / 1024;
  state.counters["link_all_s"] = link_s;
  std::printf("%zu idle links: %lld threads in the host process, %.1f MB resident\n", linked,
              static_cast<long long>(threads), static_cast<double>(rss_kb) / 1024);
}

BENCHMARK(BM_IdleLinks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillmere::host

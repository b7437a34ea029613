// A thousand paired phones linked at once that only ping now and then: what
// the host process costs in threads and memory while its links idle, linked
// over TCP or through the relay. The phones (and the relay) run in a child
// process, so the figures are the host's alone: a fresh start of this program
// (--idle-phones), never a bare fork, since a fork after an earlier benchmark
// would inherit the shared loop without the threads that run it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/protocol/kinds.h"
#include "host/host.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"
#include "net/relay/client.h"
#include "net/relay/dial.h"
#include "net/relay/fake_relay_test.h"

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

bool ReadDevice(int from_host, Paired& p) {
  p.key.resize(32);
  return ReadAll(from_host, p.id.data(), p.id.size()) && ReadAll(from_host, p.key.data(), p.key.size());
}

bool Greeted(Phone& phone, const Paired& p) {
  auto client = wire::ClientHandshake::KnownDevice(p.id, p.key);
  return client && phone.Link(*client) && phone.NextOf(protocol::kHello, std::chrono::seconds(10));
}

void PingAll(std::vector<std::unique_ptr<Phone>>& phones) {
  for (auto& p : phones) p->Send(protocol::kPing, "idlebnch");
  for (auto& p : phones) {
    if (!p->NextOf(protocol::kPong)) _exit(5);
  }
}

// Keeps the links made so far within the host's silence while more are made.
void PingNowAndThen(std::vector<std::unique_ptr<Phone>>& phones, base::Clock::time_point& last) {
  if (base::Clock::now() - last < kPingEvery) return;
  PingAll(phones);
  last = base::Clock::now();
}

// Says the phones are up, then pings each link until told to stop.
[[noreturn]] void PingUntilTold(std::vector<std::unique_ptr<Phone>>& phones, int from_host, int to_host) {
  const char up = 'u';
  if (!WriteAll(to_host, &up, 1)) _exit(4);
  for (;;) {
    PingAll(phones);
    // A byte from the host, or its pipe closing, ends the phones.
    fd_set in;
    FD_ZERO(&in);
    FD_SET(from_host, &in);
    timeval wait{.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kPingEvery).count(), .tv_usec = 0};
    if (::select(from_host + 1, &in, nullptr, nullptr, &wait) != 0) _exit(0);
  }
}

// The child over TCP: links every device to the host's port.
[[noreturn]] void Phones(int from_host, int to_host) {
  int port = 0;
  if (!ReadAll(from_host, &port, sizeof port)) _exit(1);
  std::vector<std::unique_ptr<Phone>> phones;
  auto pinged = base::Clock::now();
  for (int i = 0; i < kLinks; ++i) {
    PingNowAndThen(phones, pinged);
    Paired p;
    if (!ReadDevice(from_host, p)) _exit(1);
    auto phone = Phone::Dial(port);
    if (!phone) _exit(2);
    if (!Greeted(*phone, p)) _exit(3);
    phones.push_back(std::move(phone));
  }
  PingUntilTold(phones, from_host, to_host);
}

// The child through the relay: runs the relay of the tests for the host's
// room, tells the host where it is and whom to trust, and links every device
// through it once the host's control socket is up.
[[noreturn]] void RelayedPhones(int from_host, int to_host) {
  std::string room(64, '\0'), secret(64, '\0');
  if (!ReadAll(from_host, room.data(), room.size()) || !ReadAll(from_host, secret.data(), secret.size())) _exit(1);
  const auto cert = web::testing::TestCert::Make();
  relay::testing::FakeRelay fake(room, secret, cert);
  const int port = fake.port();
  const uint32_t ca_size = static_cast<uint32_t>(cert.ca_pem.size());
  if (!WriteAll(to_host, &port, sizeof port) || !WriteAll(to_host, &ca_size, sizeof ca_size) ||
      !WriteAll(to_host, cert.ca_pem.data(), ca_size))
    _exit(1);
  std::vector<Paired> devices(kLinks);
  for (auto& d : devices) {
    if (!ReadDevice(from_host, d)) _exit(1);
  }
  if (!fake.WaitFor([&] { return fake.controls > 0; }, std::chrono::seconds(30))) _exit(2);
  web::Client web(web::testing::TestOptions(cert));
  const std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/v1/phone/" + room;
  std::vector<std::unique_ptr<Phone>> phones;
  auto pinged = base::Clock::now();
  for (const auto& d : devices) {
    PingNowAndThen(phones, pinged);
    auto socket = relay::Dial(base::Context::Background().WithTimeout(std::chrono::seconds(10)), nullptr, url, &web);
    if (!socket) _exit(2);
    auto phone = std::make_unique<Phone>(std::move(*socket));
    if (!Greeted(*phone, d)) _exit(3);
    phones.push_back(std::move(phone));
  }
  PingUntilTold(phones, from_host, to_host);
}

// Where the child reads what the host sends and writes what it answers.
constexpr int kFromHostFd = 3, kToHostFd = 4;
constexpr std::string_view kPhonesFlag = "--idle-phones=";

// Starts this program again as the phones' side, on the two pipes.
pid_t StartPhones(bool relayed, int from_host, int to_host) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, from_host, kFromHostFd);
  posix_spawn_file_actions_adddup2(&files, to_host, kToHostFd);
  std::string program = fs::read_symlink("/proc/self/exe").string();
  std::string flag = std::string(kPhonesFlag) + (relayed ? "relayed" : "tcp");
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, argv[0], &files, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  return failed == 0 ? pid : -1;
}

void IdleLinks(benchmark::State& state, bool relayed) {
  // Each side holds a socket a link.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const pid_t child = StartPhones(relayed, to_child[0], from_child[1]);
  if (child < 0) {
    state.SkipWithError("the phones' process did not start");
    return;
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
  bool sent = true;
  std::string relay_base;
  web::Options web_options;
  if (relayed) {
    const std::string room = (*store)->Room(), secret = (*store)->RelaySecret();
    int port = 0;
    uint32_t ca_size = 0;
    sent = WriteAll(to_child[1], room.data(), room.size()) && WriteAll(to_child[1], secret.data(), secret.size()) &&
           ReadAll(from_child[0], &port, sizeof port) && ReadAll(from_child[0], &ca_size, sizeof ca_size);
    web_options.extra_roots_pem.resize(ca_size);
    sent = sent && ReadAll(from_child[0], web_options.extra_roots_pem.data(), ca_size);
    web_options.proxy_from_env = false;
    relay_base = "https://127.0.0.1:" + std::to_string(port);
    cfg.relay = {relay_base};
  }
  auto host = Host::NewOn(**store, std::make_shared<screen::FakeScreen>(), cfg);
  relay::Client relay_client;
  std::thread relay_task;
  const base::Context stop = base::Context::Background().Child();
  if (relayed) {
    relay_client.relay = relayaddr::New({relay_base});
    relay_client.room = (*store)->Room();
    relay_client.secret = (*store)->RelaySecret();
    relay_client.web = std::make_shared<web::Client>(web_options);
    relay_client.serve = [&](std::unique_ptr<relay::Socket> socket, const std::string& name) {
      host->Adopt(std::move(socket), name, true);
    };
    relay_task = std::thread([&] { relay_client.Run(stop); });
  } else {
    if (!host->Listen("127.0.0.1:0")) {
      state.SkipWithError("listen");
      return;
    }
    const int port = host->ListeningPort();
    sent = WriteAll(to_child[1], &port, sizeof port);
  }
  for (const auto& d : devices) {
    sent = sent && WriteAll(to_child[1], d.id.data(), d.id.size()) && WriteAll(to_child[1], d.key.data(), d.key.size());
  }
  const auto start = base::Clock::now();
  char up = 0;
  if (!sent || !ReadAll(from_child[0], &up, 1)) {
    state.SkipWithError("the phones did not link");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    stop.Cancel();
    host->Close();
    if (relay_task.joinable()) relay_task.join();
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
  stop.Cancel();
  host->Close();
  if (relay_task.joinable()) relay_task.join();
  host.reset();
  store->reset();
  fs::remove_all(dir);

  state.counters["links"] = static_cast<double>(linked);
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["threads_before_host"] = static_cast<double>(threads_before);
  state.counters["rss_MB"] = static_cast<double>(rss_kb) / 1024;
  state.counters["link_all_s"] = link_s;
  std::printf("%zu idle %s links: %lld threads in the host process, %.1f MB resident\n", linked,
              relayed ? "relayed" : "TCP", static_cast<long long>(threads), static_cast<double>(rss_kb) / 1024);
}

void BM_IdleLinks(benchmark::State& state) { IdleLinks(state, false); }
void BM_IdleRelayedLinks(benchmark::State& state) { IdleLinks(state, true); }

BENCHMARK(BM_IdleLinks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_IdleRelayedLinks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The phones' side when this program was started as one, else the benchmarks.
int Main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with(kPhonesFlag)) {
    if (std::string_view(argv[1]).substr(kPhonesFlag.size()) == "relayed") RelayedPhones(kFromHostFd, kToHostFd);
    Phones(kFromHostFd, kToHostFd);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace
}  // namespace quillmere::host

int main(int argc, char** argv) { return quillmere::host::Main(argc, argv); }

// Moving a relayed link onto a direct path between two homes behind NAT
// (network namespaces made here; root only): the time from the offer to the
// first record over QUIC and the largest gap between frames the phone gets
// while a 60 fps picture streams through the move; then the throughput of
// the direct path beside the relay's on the same machine.

#include <benchmark/benchmark.h>

#include "host/direct_move_testing.h"

namespace quillmere::host {
namespace {

using namespace std::chrono_literals;
using testing::MoveScene;
using testing::Nat;

double Ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_DirectMove(benchmark::State& state) {
  if (auto why = direct::testing::Unavailable()) return state.SkipWithError(why->c_str());
  // The worst of the iterations.
  double move_ms = 0, gap_ms = 0, lost = 0, frames = 0;
  for (auto _ : state) {
    MoveScene scene(Nat::kEasy, Nat::kEasy);
    if (!scene.ok() || !scene.Link()) return state.SkipWithError("the scene did not come up");
    scene.Watch();
    scene.Run(1s);
    scene.seen.largest_gap = {};
    auto moved = scene.Move();
    if (!moved.st) return state.SkipWithError(moved.st.error().message().c_str());
    scene.Run(1s);
    move_ms = std::max(move_ms, Ms(moved.to_first));
    gap_ms = std::max(gap_ms, Ms(scene.seen.largest_gap));
    lost += double(scene.seen.out_of_order);
    frames += double(scene.seen.frames);
  }
  state.counters["max_move_ms"] = move_ms;
  state.counters["max_gap_ms"] = gap_ms;
  state.counters["lost_or_repeated"] = lost;
  state.counters["frames"] = frames;
}
BENCHMARK(BM_DirectMove)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr size_t kFrame = 64 << 10;
constexpr int kFrames = 1024;  // 64 MiB

// The phone writes 64 MiB in 64 KiB frames to the host: over the direct path
// (range 0) or the relay (range 1).
void BM_Throughput(benchmark::State& state) {
  if (auto why = direct::testing::Unavailable()) return state.SkipWithError(why->c_str());
  const bool over_relay = state.range(0) == 1;
  direct::testing::Net net(Nat::kEasy, Nat::kEasy);
  if (!net.ok() || !net.StartStun(3478) || !net.StartStun(3479)) return state.SkipWithError("no namespaces");
  const base::Bytes body(kFrame, 0x5a);
  base::Duration moving{};
  for (auto _ : state) {
    std::unique_ptr<wire::Framer> from, to;
    std::unique_ptr<store::Store> store;
    std::optional<relay::testing::FakeRelay> fake;
    relay::Client client;
    base::Context stop = base::Context::Background().Child();
    std::thread running;
    const auto dir = std::filesystem::temp_directory_path() / ("qm-throughput-" + std::to_string(::getpid()));
    const auto cert = web::testing::TestCert::Make();
    const auto web = std::make_shared<web::Client>(web::testing::TestOptions(cert));
    if (over_relay) {
      std::filesystem::remove_all(dir);
      store = std::move(*store::Store::Open(dir.string()));
      fake.emplace(store->Room(), store->RelaySecret(), cert);
      std::mutex mu;
      std::condition_variable cv;
      client.relay = relayaddr::New({fake->base()});
      client.room = store->Room();
      client.secret = store->RelaySecret();
      client.web = web;
      client.serve = [&](std::unique_ptr<relay::Socket> socket, const std::string&) {
        std::unique_lock lock(mu);
        to = std::move(socket);
        cv.notify_all();
        cv.wait(lock, [&] { return to == nullptr; });
      };
      running = std::thread([&] { client.Run(stop); });
      fake->WaitFor([&] { return fake->controls == 1; });
      const std::string url = "wss://127.0.0.1:" + std::to_string(fake->port()) + "/v1/phone/" + store->Room();
      from = std::move(*relay::Dial(base::Context::Background().WithTimeout(10s), nullptr, url, web.get()));
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return to != nullptr; });
      const auto t0 = base::Clock::now();
      std::thread reader([&] {
        for (int i = 0; i < kFrames; ++i) (void)to->ReadFrame();
      });
      for (int i = 0; i < kFrames; ++i) (void)from->WriteFrame(body);
      reader.join();
      moving += base::Clock::now() - t0;
      (void)from->Close();
      (void)to->Close();
      to.reset();
      cv.notify_all();
    } else {
      auto host = direct::Path::Open(testing::PathIn(net, 1, direct::kHost)).value();
      auto phone = direct::Path::Open(testing::PathIn(net, 2, direct::kClient)).value();
      std::string hd, pd;
      std::thread g([&] { hd = host->Gather(base::Context::Background()).value(); });
      pd = phone->Gather(base::Context::Background()).value();
      g.join();
      base::Status hs;
      std::thread c([&] { hs = host->Connect(base::Context::Background(), base::AsBytes(pd)); });
      auto cs = phone->Connect(base::Context::Background(), base::AsBytes(hd));
      c.join();
      if (!hs || !cs) return state.SkipWithError("no direct path");
      const auto t0 = base::Clock::now();
      std::thread reader([&] {
        for (int i = 0; i < kFrames; ++i) (void)host->ReadFrame();
      });
      for (int i = 0; i < kFrames; ++i) (void)phone->WriteFrame(body);
      reader.join();
      moving += base::Clock::now() - t0;
    }
    stop.Cancel();
    if (running.joinable()) running.join();
    std::filesystem::remove_all(dir);
  }
  // The transfer alone, without opening, gathering and connecting.
  const double mib = double(state.iterations()) * kFrames * kFrame / double(1 << 20);
  state.counters["MiB_per_s"] = mib / std::chrono::duration<double>(moving).count();
  state.SetLabel(over_relay ? "relay" : "direct");
}
BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillmere::host

// The whole picture path in one process at 1920×1080 and 60 frames a second:
// the virtual screen makes and encodes each picture, the host seals and sends
// it over loopback TCP under its frame window, and a phone receives,
// acknowledges and decodes it. The same run times raw libx264 encoding of the
// same pictures with the same settings, for what the host adds.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "host/decoder_testing.h"
#include "host/host.h"
#include "host/kinds.h"
#include "host/phone_testing.h"
#include "vscreen/encoder.h"
#include "vscreen/vscreen.h"

namespace quillmere::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kW = 1920, kH = 1080, kFps = 60, kKbps = 15000, kThreads = 4;
constexpr auto kWarmUp = 2s;
constexpr auto kRun = 20s;

double Ms(base::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct PathFigures {
  std::vector<double> latency_ms;  // picture made → record arrived at the phone
  std::vector<double> decode_ms;
  int frames = 0;
  uint32_t first = 0, last = 0;
  double seconds = 0;
};

// The host's start on this clock, from a PING and its PONG's uptime.
base::Clock::time_point HostStart(Phone& phone) {
  const auto sent = base::Clock::now();
  phone.Send(kPing, "benchpng");
  auto pong = phone.NextOf(kPong);
  const auto back = base::Clock::now();
  if (!pong || pong->payload().size() < 16) return sent;
  const auto uptime = std::chrono::microseconds(base::GetU64(pong->payload().data() + 8));
  return sent + (back - sent) / 2 - uptime;
}

std::optional<PathFigures> RunPath() {
  const fs::path dir = fs::temp_directory_path() / ("qm-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto store = store::Store::Open(dir.string());
  if (!store) return std::nullopt;
  (*store)->Offer();
  auto scr = vscreen::New({.w = kW, .h = kH, .hz = kFps});
  if (!scr) return std::nullopt;
  Config cfg;
  cfg.name = "Bench PC";
  cfg.threads = kThreads;
  PathFigures fig;
  {
    auto host = Host::NewOn(**store, *scr, cfg);
    if (!host->Listen("127.0.0.1:0")) return std::nullopt;
    auto phone = PairedPhone(**store, host->ListeningPort(), 42);
    if (!phone) return std::nullopt;
    const auto start = HostStart(*phone);
    phone->Send(kClientInfo, R"({"name":"Bench phone","settings":{"fps":60}})");

    PictureDecoder dec;
    const auto begin = base::Clock::now();
    const auto measure_from = begin + kWarmUp;
    const auto until = measure_from + kRun;
    bool counting = false;
    base::Clock::time_point counted_from{};
    while (base::Clock::now() < until) {
      auto r = phone->Next(5s);
      if (!r) break;
      if (r->kind == kVideoConfig) {
        dec.Config(r->payload());
        continue;
      }
      if (r->kind != kVideoFrame) continue;
      const auto arrived = base::Clock::now();
      const auto p = r->payload();
      const uint32_t number = base::GetU32(p.data());
      std::string ack(4, '\0');
      base::PutU32(reinterpret_cast<uint8_t*>(ack.data()), number);
      phone->Send(kFrameAck, ack);
      const auto at = start + std::chrono::microseconds(static_cast<int64_t>(base::GetU64(p.data() + 5)));
      const auto t0 = base::Clock::now();
      const bool decoded = dec.Frame(p).has_value();
      const auto t1 = base::Clock::now();
      if (arrived < measure_from || !decoded) continue;
      if (!counting) {
        counting = true;
        counted_from = arrived;
        fig.first = number;
      }
      fig.last = number;
      ++fig.frames;
      fig.latency_ms.push_back(Ms(arrived - at));
      fig.decode_ms.push_back(Ms(t1 - t0));
    }
    fig.seconds = std::chrono::duration<double>(base::Clock::now() - counted_from).count();
  }
  store->reset();
  fs::remove_all(dir);
  return fig;
}

// The virtual screen alone, its frames taken straight from the encoder's
// channel: what the path costs before the host touches a frame.
std::vector<double> ScreenOnly(base::Duration run) {
  std::vector<double> ms;
  auto scr = vscreen::New({.w = kW, .h = kH, .hz = kFps});
  if (!scr) return ms;
  auto session = (*scr)->Open();
  if (!session) return ms;
  video::Options o;
  o.bitrate_kbps = kKbps;
  o.key_every = 600;
  o.threads = kThreads;
  o.fps = kFps;
  o.pointer = true;
  auto enc = (*session)->Encode(o);
  if (!enc) return ms;
  const auto until = base::Clock::now() + run;
  while (base::Clock::now() < until) {
    auto next = (*enc)->Wait(base::Context::Background(), 1s);
    if (next.kind != video::Encoder::Next::kFrame) break;
    ms.push_back(Ms(base::Clock::now() - next.frame.at));
  }
  (*enc)->Stop();
  (*session)->Close();
  return ms;
}

// Raw libx264 on the same pictures and settings, one picture every frame
// interval as the stream makes them (an encoder run flat out keeps its
// threads warm and reads faster than any live stream could).
std::vector<double> RawEncode(int pictures) {
  auto enc = vscreen::OpenEncoder(
      {.w = kW, .h = kH, .fps = kFps, .kbps = kKbps, .key_every = 600, .threads = kThreads, .hevc = false});
  std::vector<double> ms;
  if (!enc) return ms;
  const auto interval = std::chrono::duration_cast<base::Clock::duration>(1s) / kFps;
  const auto begin = base::Clock::now();
  for (int i = 0; i < pictures; ++i) {
    std::this_thread::sleep_until(begin + i * interval);
    const vscreen::Planes planes = (*enc)->Picture();
    vscreen::DrawTestPicture(planes, i, {.shown = true, .x = kW / 2, .y = kH / 2});
    const auto t0 = base::Clock::now();
    auto unit = (*enc)->Encode(i, i == 0);
    const auto t1 = base::Clock::now();
    if (!unit) break;
    ms.push_back(Ms(t1 - t0));
  }
  return ms;
}

void BM_PicturePath1080p60(benchmark::State& state) {
  for (auto _ : state) {
    auto fig = RunPath();
    if (!fig || fig->frames == 0) {
      state.SkipWithError("the picture path gave no frames");
      return;
    }
    const auto raw = RawEncode(600);
    const auto alone = ScreenOnly(10s);
    const double alone50 = Quantile(alone, 0.5);
    const double lat50 = Quantile(fig->latency_ms, 0.5), lat99 = Quantile(fig->latency_ms, 0.99);
    const double raw50 = Quantile(raw, 0.5), raw99 = Quantile(raw, 0.99);
    const double fps = fig->frames / fig->seconds;
    const int expected = static_cast<int>(std::lround(fig->seconds * kFps));
    const int dropped = std::max(0, expected - fig->frames);
    const double added = lat50 - raw50;
    std::printf(
        "picture path %dx%d at %d fps for %.1f s:\n"
        "  latency picture -> phone: median %.2f ms, p99 %.2f ms\n"
        "  frames: %d received (numbers %u..%u), %.2f fps sustained, %d dropped of %d\n"
        "  phone decode: median %.2f ms\n"
        "  raw libx264 encode (same pictures, %d threads, %d kbps): median %.2f ms, p99 %.2f ms\n"
        "  the screen alone (encode and hand-off, no host): median %.2f ms\n"
        "  added by the host (median latency - median raw encode): %.2f ms = %.1f%% of raw encoding\n"
        "  added by the host past the screen's hand-off: %.2f ms\n",
        kW, kH, kFps, fig->seconds, lat50, lat99, fig->frames, fig->first, fig->last, fps, dropped, expected,
        Quantile(fig->decode_ms, 0.5), kThreads, kKbps, raw50, raw99, alone50, added,
        raw50 > 0 ? added / raw50 * 100 : 0, lat50 - alone50);
    state.counters["latency_p50_ms"] = lat50;
    state.counters["latency_p99_ms"] = lat99;
    state.counters["fps"] = fps;
    state.counters["dropped"] = dropped;
    state.counters["raw_encode_p50_ms"] = raw50;
    state.counters["host_added_pct"] = raw50 > 0 ? added / raw50 * 100 : 0;
  }
}
BENCHMARK(BM_PicturePath1080p60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillmere::host

// The whole picture path in one process at 1920×1080 and 60 frames a second:
// the virtual screen makes and encodes each picture, the host seals and sends
// it over loopback TCP under its frame window, and a phone receives,
// acknowledges and decodes it. The same run times raw libx264 encoding of the
// same pictures with the same settings, and the screen alone, in interleaved
// rounds so that drift in the machine's load falls on all three alike.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/protocol/kinds.h"
#include "host/decoder_testing.h"
#include "host/host.h"
#include "host/phone_testing.h"
#include "platform/linux/vscreen/encoder.h"
#include "platform/linux/vscreen/vscreen.h"

namespace quillmere::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kW = 1920, kH = 1080, kFps = 60, kKbps = 15000;
constexpr auto kWarmUp = 1s;
constexpr auto kPhase = 5s;
constexpr int kRounds = 4;

// The threads the host's own rule gives this picture.
int Threads() { return video::EncoderThreads(kW, kH, false, int(std::thread::hardware_concurrency())); }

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
  int expected = 0;  // the frame slots of the time measured
  // Counted per round, so that a surplus of one round cannot hide the drops
  // of another.
  int dropped = 0;
  int gaps = 0;  // frame numbers that never arrived
  double seconds = 0;

  void Add(const PathFigures& o) {
    latency_ms.insert(latency_ms.end(), o.latency_ms.begin(), o.latency_ms.end());
    decode_ms.insert(decode_ms.end(), o.decode_ms.begin(), o.decode_ms.end());
    frames += o.frames;
    expected += o.expected;
    dropped += o.dropped;
    gaps += o.gaps;
    seconds += o.seconds;
  }
};

// The host's start on this clock, from a PING and its PONG's uptime.
base::Clock::time_point HostStart(Phone& phone) {
  const auto sent = base::Clock::now();
  phone.Send(protocol::kPing, "benchpng");
  auto pong = phone.NextOf(protocol::kPong);
  const auto back = base::Clock::now();
  if (!pong || pong->payload().size() < 16) return sent;
  const auto uptime = std::chrono::microseconds(base::GetU64(pong->payload().data() + 8));
  return sent + (back - sent) / 2 - uptime;
}

std::optional<PathFigures> RunPath(base::Duration run) {
  const fs::path dir = fs::temp_directory_path() / ("qm-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto store = store::Store::Open(dir.string());
  if (!store) return std::nullopt;
  (*store)->Offer();
  auto scr = vscreen::New({.w = kW, .h = kH, .hz = kFps});
  if (!scr) return std::nullopt;
  Config cfg;
  cfg.name = "Bench PC";
  cfg.threads = 0;  // the host's own choice
  PathFigures fig;
  {
    auto host = Host::NewOn(**store, *scr, cfg);
    if (!host->Listen("127.0.0.1:0")) return std::nullopt;
    auto phone = PairedPhone(**store, host->ListeningPort(), 42);
    if (!phone) return std::nullopt;
    const auto start = HostStart(*phone);
    phone->Send(protocol::kClientInfo, R"({"name":"Bench phone","settings":{"fps":60}})");

    PictureDecoder dec;
    const auto begin = base::Clock::now();
    const auto measure_from = begin + kWarmUp;
    const auto until = measure_from + run;
    bool counting = false;
    base::Clock::time_point counted_from{};
    std::optional<uint32_t> last_number;
    while (base::Clock::now() < until) {
      auto r = phone->Next(5s);
      if (!r) break;
      if (r->kind == protocol::kVideoConfig) {
        dec.Config(r->payload());
        continue;
      }
      if (r->kind != protocol::kVideoFrame) continue;
      const auto arrived = base::Clock::now();
      const auto p = r->payload();
      const uint32_t number = base::GetU32(p.data());
      std::string ack(4, '\0');
      base::PutU32(reinterpret_cast<uint8_t*>(ack.data()), number);
      phone->Send(protocol::kFrameAck, ack);
      const auto at = start + std::chrono::microseconds(static_cast<int64_t>(base::GetU64(p.data() + 5)));
      const auto t0 = base::Clock::now();
      const bool decoded = dec.Frame(p).has_value();
      const auto t1 = base::Clock::now();
      if (arrived < measure_from || !decoded) continue;
      if (!counting) {
        counting = true;
        counted_from = arrived;
      }
      if (last_number && number > *last_number + 1) fig.gaps += static_cast<int>(number - *last_number - 1);
      last_number = number;
      ++fig.frames;
      fig.latency_ms.push_back(Ms(arrived - at));
      fig.decode_ms.push_back(Ms(t1 - t0));
    }
    fig.seconds = counting ? std::chrono::duration<double>(base::Clock::now() - counted_from).count() : 0;
    fig.expected = static_cast<int>(std::lround(fig.seconds * kFps));
    fig.dropped = std::max(0, fig.expected - fig.frames);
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
  o.threads = Threads();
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
      {.w = kW, .h = kH, .fps = kFps, .kbps = kKbps, .key_every = 600, .threads = Threads(), .hevc = false});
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
    PathFigures fig;
    std::vector<double> raw, alone;
    for (int round = 0; round < kRounds; ++round) {
      auto path = RunPath(kPhase);
      if (!path || path->frames == 0) {
        state.SkipWithError("the picture path gave no frames");
        return;
      }
      fig.Add(*path);
      const auto r = RawEncode(int(kFps * std::chrono::duration_cast<std::chrono::seconds>(kPhase).count()));
      raw.insert(raw.end(), r.begin(), r.end());
      const auto a = ScreenOnly(kPhase);
      alone.insert(alone.end(), a.begin(), a.end());
    }
    const double lat50 = Quantile(fig.latency_ms, 0.5), lat99 = Quantile(fig.latency_ms, 0.99);
    const double raw50 = Quantile(raw, 0.5), raw99 = Quantile(raw, 0.99);
    const double alone50 = Quantile(alone, 0.5), alone99 = Quantile(alone, 0.99);
    const double fps = fig.frames / fig.seconds;
    const int dropped = fig.dropped;
    const double added = lat50 - raw50;
    const double added_pct = raw50 > 0 ? added / raw50 * 100 : 0;
    std::printf(
        "picture path %dx%d at %d fps, %d interleaved rounds of %.0f s each (encoder threads %d, %d kbps):\n"
        "  %-38s %8s %8s %10s %10s\n"
        "  %-38s %8.2f %8d %10.2f %10.2f\n"
        "  %-38s %8s %8s %10.2f %10.2f\n"
        "  %-38s %8s %8s %10.2f %10.2f\n"
        "  %-38s %8s %8d %10s %10s\n"
        "  phone decode: median %.2f ms; frames %d of %d slots; frame numbers missing %d\n"
        "  added by the host: %.2f ms = %.1f%% of raw encoding (goal < 10%%); past the screen's hand-off %.2f ms\n",
        kW, kH, kFps, kRounds, std::chrono::duration<double>(kPhase).count(), Threads(), kKbps,
        "", "fps", "dropped", "median ms", "p99 ms",
        "host path: picture -> phone", fps, dropped, lat50, lat99,
        "raw libx264 encode, same pictures", "", "", raw50, raw99,
        "the screen alone (encode + hand-off)", "", "", alone50, alone99,
        "goal", "60", 0, "< 12", "< 20",
        Quantile(fig.decode_ms, 0.5), fig.frames, fig.expected, fig.gaps, added, added_pct, lat50 - alone50);
    state.counters["latency_p50_ms"] = lat50;
    state.counters["latency_p99_ms"] = lat99;
    state.counters["fps"] = fps;
    state.counters["dropped"] = dropped;
    state.counters["missing_numbers"] = fig.gaps;
    state.counters["raw_encode_p50_ms"] = raw50;
    state.counters["host_added_pct"] = added_pct;
  }
}
BENCHMARK(BM_PicturePath1080p60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillmere::host

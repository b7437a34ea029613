// libx264's tuning for a live desktop at 1920×1080 and 60 fps: each row of
// the sweep encodes a moving desktop (a document scrolling in a window that
// is dragged across a desktop of text) and a still one (the same desktop,
// only the pointer and a caret moving), a picture every frame interval as a
// stream makes them. For each, the time from a picture handed to the
// encoder to its access unit out (median and p99), the bytes per picture at
// the stream's capped rate and the luma PSNR of the decoded pictures against
// the ones drawn: the figures behind host::video::kLiveTuning.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/base/log.h"
#include "host/video/tuning.h"
#include "host/video/video.h"
#include "platform/linux/vscreen/encoder.h"

namespace quillmere::vscreen {
namespace {

constexpr int kW = 1920, kH = 1080, kFps = 60, kKbps = 15000, kPictures = 360;

// A page of text: rows of glyph-like strokes on white, twice the screen's height.
const std::vector<uint8_t>& Page() {
  static const std::vector<uint8_t> page = [] {
    std::vector<uint8_t> p(size_t(kW) * kH * 2, 235);
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7fff; };
    for (int row = 0; row + 18 < kH * 2; row += 20) {
      int x = 8 + int(next() % 40);
      const int end = kW - 8 - int(next() % 600);
      while (x + 9 < end) {
        if (next() % 7 == 0) {  // a space between words
          x += 8;
          continue;
        }
        const uint32_t g = next();
        for (int y = 3; y < 15; ++y) {
          for (int dx = 0; dx < 7; ++dx) {
            const bool stem = dx == int(g % 5) || (y == 3 + int(g % 9) && dx < 6) || (y == 14 && (g & 1) != 0);
            if (stem) p[size_t(row + y) * kW + x + dx] = 30;
          }
        }
        x += 9;
      }
    }
    return p;
  }();
  return page;
}

// The desktop of picture tick: moving drags the window and scrolls its page.
void DrawDesktop(const Planes& p, int64_t tick, bool moving) {
  const auto& page = Page();
  for (int y = 0; y < kH; ++y) {
    uint8_t* row = p.y + ptrdiff_t(y) * p.stride_y;
    if (y >= kH - 40) {
      std::fill(row, row + kW, 50);  // the task bar
    } else {
      std::copy_n(&page[size_t(y) * kW], kW, row);  // the desktop's own text
    }
  }
  for (int y = 0; y < kH / 2; ++y) {
    std::fill(p.u + ptrdiff_t(y) * p.stride_u, p.u + ptrdiff_t(y) * p.stride_u + kW / 2, y > kH / 2 - 20 ? 150 : 128);
    std::fill(p.v + ptrdiff_t(y) * p.stride_v, p.v + ptrdiff_t(y) * p.stride_v + kW / 2, 128);
  }
  // The window: a title bar and a page scrolling 6 rows a picture.
  const int ww = 1100, wh = 800;
  const int wx = moving ? int(100 + (tick * 3) % 600) : 300, wy = moving ? int(60 + (tick * 2) % 180) : 120;
  const int scroll = moving ? int((tick * 6) % kH) : 0;
  for (int y = 0; y < wh; ++y) {
    uint8_t* row = p.y + ptrdiff_t(wy + y) * p.stride_y + wx;
    if (y < 32) {
      std::fill(row, row + ww, 90);
    } else {
      std::copy_n(&page[size_t(y + scroll) * kW + 200], ww, row);
    }
  }
  for (int y = wy / 2; y < (wy + 32) / 2; ++y) std::fill(p.u + ptrdiff_t(y) * p.stride_u + wx / 2, p.u + ptrdiff_t(y) * p.stride_u + (wx + ww) / 2, 170);
  // A caret blinking twice a second and the pointer going round.
  if ((tick / 15) % 2 == 0) {
    for (int y = 0; y < 16; ++y) p.y[ptrdiff_t(wy + 200 + y) * p.stride_y + wx + 400] = 0;
  }
  const int px = int(kW / 2 + 300 * std::cos(tick * 0.05)), py = int(kH / 2 + 200 * std::sin(tick * 0.05));
  for (int y = 0; y < 18; ++y) {
    for (int x = 0; x <= std::min(y, 11); ++x) p.y[ptrdiff_t(py + y) * p.stride_y + px + x] = x == 0 || x == std::min(y, 11) ? 0 : 255;
  }
}

// Decodes the access units and compares their luma with what was drawn.
class Judge {
 public:
  Judge() {
    ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    avcodec_open2(ctx_, ctx_->codec, nullptr);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Judge() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  // The PSNR of the decoded picture against drawn, or nothing.
  std::optional<double> Psnr(const base::Bytes& unit, const std::vector<uint8_t>& drawn) {
    if (av_new_packet(pkt_, int(unit.size())) < 0) return std::nullopt;
    std::copy(unit.begin(), unit.end(), pkt_->data);
    const int sent = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    if (sent < 0 || avcodec_receive_frame(ctx_, frame_) < 0) return std::nullopt;
    double sq = 0;
    for (int y = 0; y < kH; ++y) {
      const uint8_t* a = frame_->data[0] + ptrdiff_t(y) * frame_->linesize[0];
      const uint8_t* b = &drawn[size_t(y) * kW];
      int64_t row = 0;
      for (int x = 0; x < kW; ++x) row += (a[x] - b[x]) * (a[x] - b[x]);
      sq += double(row);
    }
    const double mse = sq / (double(kW) * kH);
    return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
};

struct Row {
  const char* name;
  host::video::SoftwareTuning tuning;
  int threads;
  bool final = false;  // close enough to run again in rounds
};

std::vector<Row> Rows() {
  auto t = [](const char* preset, bool sliced = true, int rc = 0, int sync = 0, bool refresh = false) {
    host::video::SoftwareTuning s;
    s.preset = preset;
    s.sliced_threads = sliced;
    s.rc_lookahead = rc;
    s.sync_lookahead = sync;
    s.intra_refresh = refresh;
    return s;
  };
  return {
      {"ultrafast, 4 slice threads (today)", t("ultrafast"), 4, true},
      {"ultrafast, 2 slice threads", t("ultrafast"), 2},
      {"ultrafast, 3 slice threads", t("ultrafast"), 3, true},
      {"ultrafast, 5 slice threads", t("ultrafast"), 5, true},
      {"ultrafast, 6 slice threads", t("ultrafast"), 6},
      {"ultrafast, 8 slice threads", t("ultrafast"), 8},
      {"ultrafast, 4 frame threads", t("ultrafast", false), 4},
      {"ultrafast, intra refresh", t("ultrafast", true, 0, 0, true), 4, true},
      {"ultrafast, rc-lookahead 5", t("ultrafast", true, 5), 4},
      {"ultrafast, frame threads, sync-lookahead 2", t("ultrafast", false, 0, 2), 4},
      {"superfast, 4 slice threads", t("superfast"), 4},
      {"superfast, 6 slice threads", t("superfast"), 6},
      {"superfast, 8 slice threads", t("superfast"), 8},
      {"veryfast, 4 slice threads", t("veryfast"), 4},
      {"veryfast, 6 slice threads", t("veryfast"), 6},
      {"veryfast, 8 slice threads", t("veryfast"), 8},
  };
}

struct Figures {
  double p50 = 0, p99 = 0, bytes = 0, psnr = 0;
  int late = 0;  // pictures out after their frame interval
};

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// One row's pictures: the time each took through the encoder, its bytes and its PSNR.
struct Samples {
  std::vector<double> ms, psnr;
  int64_t bytes = 0;
  void Add(const Samples& o) {
    ms.insert(ms.end(), o.ms.begin(), o.ms.end());
    psnr.insert(psnr.end(), o.psnr.begin(), o.psnr.end());
    bytes += o.bytes;
  }
  Figures Sum() const {
    Figures f;
    f.p50 = Quantile(ms, 0.5);
    f.p99 = Quantile(ms, 0.99);
    f.bytes = ms.empty() ? 0 : double(bytes) / double(ms.size());
    for (double q : psnr) f.psnr += q / double(psnr.size());
    f.late = int(std::count_if(ms.begin(), ms.end(), [](double m) { return m > 1000.0 / kFps; }));
    return f;
  }
};

std::optional<Samples> Run(const Row& row, bool moving) {
  auto enc = OpenEncoder({.w = kW, .h = kH, .fps = kFps, .kbps = kKbps, .key_every = 600, .threads = row.threads,
                          .hevc = false, .tuning = row.tuning});
  if (!enc) return std::nullopt;
  Judge judge;
  using Clock = std::chrono::steady_clock;
  std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> inside;  // handed in, not out yet
  Samples out;
  int units = 0;  // access units out
  const auto interval = std::chrono::microseconds(1'000'000 / kFps);
  const auto begin = Clock::now();
  for (int i = 0; i < kPictures; ++i) {
    std::this_thread::sleep_until(begin + i * interval);
    const Planes planes = (*enc)->Picture();
    DrawDesktop(planes, i, moving);
    std::vector<uint8_t> drawn(size_t(kW) * kH);
    for (int y = 0; y < kH; ++y) std::copy_n(planes.y + ptrdiff_t(y) * planes.stride_y, kW, &drawn[size_t(y) * kW]);
    const auto t0 = Clock::now();
    inside.emplace_back(t0, std::move(drawn));
    auto unit = (*enc)->Encode(i, i == 0);
    const auto t1 = Clock::now();
    if (!unit) return std::nullopt;
    if (unit->empty() || inside.empty()) continue;
    auto [in_at, picture] = std::move(inside.front());
    inside.pop_front();
    const auto q = judge.Psnr(*unit, picture);
    if (units++ < 10) continue;  // the start-up pictures
    out.ms.push_back(std::chrono::duration<double, std::milli>(t1 - in_at).count());
    out.bytes += int64_t(unit->size());
    if (q) out.psnr.push_back(*q);
  }
  if (out.ms.empty()) return std::nullopt;
  return out;
}

void Print(const char* name, bool moving, const Figures& f) {
  std::printf("  %-44s %-6s %8.2f %8.2f %6d %10.0f %7.2f\n", name, moving ? "moving" : "still", f.p50, f.p99, f.late,
              f.bytes, f.psnr);
  std::fflush(stdout);
}

void Header(int rounds) {
  std::printf("libx264 at %dx%d, %d fps, %d kbps, %d pictures a row a round, %d round(s) (the first 10 of each not counted):\n",
              kW, kH, kFps, kKbps, kPictures, rounds);
  std::printf("  %-44s %-6s %8s %8s %6s %10s %7s\n", "tuning", "source", "p50 ms", "p99 ms", "late", "bytes/pic",
              "PSNR");
}

class Quiet : public base::LogOutput {
 public:
  void WriteLog(std::string_view) override {}
};

// Every row once.
void BM_Tuning(benchmark::State& state) {
  base::SetLogOutput(std::make_shared<Quiet>());
  const auto rows = Rows();
  for (auto _ : state) {
    Header(1);
    for (bool moving : {true, false}) {
      for (const Row& row : rows) {
        auto got = Run(row, moving);
        if (!got) {
          std::printf("  %-44s %-6s failed\n", row.name, moving ? "moving" : "still");
          continue;
        }
        Print(row.name, moving, got->Sum());
      }
    }
  }
}
BENCHMARK(BM_Tuning)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The close ones again, in interleaved rounds, so that drift in the
// machine's load falls on all of them alike.
void BM_TuningFinal(benchmark::State& state) {
  base::SetLogOutput(std::make_shared<Quiet>());
  std::vector<Row> rows;
  for (const Row& r : Rows()) {
    if (r.final) rows.push_back(r);
  }
  const int rounds = int(state.range(0));
  for (auto _ : state) {
    Header(rounds);
    for (bool moving : {true, false}) {
      std::vector<Samples> all(rows.size());
      for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < rows.size(); ++i) {
          if (auto got = Run(rows[i], moving)) all[i].Add(*got);
        }
      }
      for (size_t i = 0; i < rows.size(); ++i) Print(rows[i].name, moving, all[i].Sum());
    }
  }
}
BENCHMARK(BM_TuningFinal)->Arg(4)->ArgName("rounds")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillmere::vscreen

/*
 * Provides a virtual display that draws its own test picture and streams it as H.264. New checks
 * the configuration and makes a Screen, whose sessions share one pointer position. A session's
 * Encode starts a thread in RunStream, which paces, draws and encodes pictures and sends them
 * through the returned encoder's frames. Controls reach that thread only through StreamControls,
 * and a session runs one stream at a time, joining the old thread before it starts another.
 */
#include "vscreen/vscreen.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "video/annexb.h"
#include "vscreen/h264.h"
#include "vscreen/picture.h"

namespace quillmere::vscreen {
namespace {

constexpr int kMinSide = 16;
constexpr int kMaxSide = 8192;

// Where the virtual pointer is, in screen pixels; moved by the session's input
// so the picture can show it.
struct Pointer {
  // Guards x and y, which session input writes while a stream thread reads them.
  std::mutex mu;
  double x = 0, y = 0;
};

// What the encoder's controls tell a running stream; read before each picture.
struct StreamControls {
  base::Context stop = base::Context::Background().Child();
  std::atomic<bool> key{false};
  std::atomic<int> kbps{0};
};

// Fixed for the life of a stream. The picture may differ in size from the screen, so pointer
// positions must be scaled from one to the other.
struct StreamPlan {
  screen::Pixels screen;
  screen::Pixels picture;
  int fps = 60;
  int kbps = 0;
  bool pointer = false;
};

// Makes a picture every frame interval, holding back while the host is busy,
// and hands each encoded frame on until told to stop.
void RunStream(std::shared_ptr<video::Encoder> enc, std::shared_ptr<StreamControls> ctl,
               std::unique_ptr<H264> h264, StreamPlan plan, std::shared_ptr<Pointer> ptr) {
  // fps must not be zero here: Encode takes it from a clamped option or from hz, which New keeps
  // at 1 or more.
  const auto interval = std::chrono::duration_cast<base::Clock::duration>(std::chrono::seconds(1)) / plan.fps;
  const auto start = base::Clock::now();
  int64_t tick = 0;
  int kbps = plan.kbps;
  base::Bytes params;
  // Each wake-up is computed from start, not from the previous one, so small delays do not add up.
  while (ctl->stop.SleepFor(start + tick * interval - base::Clock::now())) {
    // Taken before tick moves on, so skipped intervals leave gaps in pts and the numbers still
    // follow real time.
    const int64_t pts = tick;
    // Behind (a slow encode): skip the intervals that passed instead of rushing.
    tick = std::max<int64_t>(tick + 1, (base::Clock::now() - start) / interval + 1);
    // The interval is dropped before anything is drawn. A pending key request or rate change stays
    // set for the next picture.
    if (enc->Busy()) continue;
    // Only this thread touches h264, so a new rate is passed through the atomic and applied here,
    // between pictures.
    if (const int want = ctl->kbps.load(); want != kbps) {
      h264->SetBitrate(want);
      kbps = want;
    }

    const auto t0 = base::Clock::now();
    const Planes planes = h264->Picture();
    if (planes.y == nullptr) {
      base::Log("vscreen: no picture buffer; the stream ends");
      break;
    }
    PointerMark mark;
    if (plan.pointer) {
      std::lock_guard lock(ptr->mu);
      mark.shown = true;
      // Scales from screen to picture: x 960 on a 1920 wide screen lands at 640 in a 1280 wide
      // picture.
      mark.x = int(ptr->x * plan.picture.w / plan.screen.w);
      mark.y = int(ptr->y * plan.picture.h / plan.screen.h);
    }
    DrawTestPicture(planes, pts, mark);
    const auto t1 = base::Clock::now();
    // The exchange clears the request as it reads it, so several requests before one picture give
    // one key frame, and one that comes during the encode counts for the next.
    auto unit = h264->Encode(pts, ctl->key.exchange(false));
    const auto t2 = base::Clock::now();
    if (!unit) {
      if (!enc->Stopped()) base::Logf("vscreen: %v; the stream ends", unit.error());
      break;
    }
    auto frame = video::FromAnnexB(*unit);
    if (!frame) continue;
    // Remembers the last parameter sets seen and adds them to a key frame that came without any.
    if (frame->Key) {
      if (frame->Params.empty()) {
        frame->Params = params;
      } else {
        params = frame->Params;
      }
    }
    // The frame is stamped when its drawing was done, before the encode, so time spent encoding
    // counts as part of its age.
    frame->At = t1;
    frame->W = plan.picture.w;
    frame->H = plan.picture.h;
    frame->Times.Capture = t1 - t0;
    frame->Times.Encode = t2 - t1;
    if (!enc->Frames().Send(std::move(*frame), ctl->stop)) break;
  }
  // Reached from each way out of the loop, so the reader learns of the end after a failure as well
  // as after a stop.
  enc->Frames().Close();
}

class Session final : public screen::Session {
 public:
  Session(Config cfg, std::shared_ptr<Pointer> ptr) : cfg_(cfg), ptr_(std::move(ptr)) {}
  ~Session() override { Close(); }

  // Keys and typed characters are not named in the log: what a phone types
  // may be a password.
  void Button(int32_t code, bool down) override { base::Logf("vscreen: button %d %s", code, Dir(down)); }
  void Key(uint32_t, bool down) override { base::Logf("vscreen: key %s", Dir(down)); }
  void Keysym(uint32_t, bool down) override { base::Logf("vscreen: character key %s", Dir(down)); }
  void MoveBy(double dx, double dy) override {
    // std::clamp lets NaN through, and a NaN position would later be converted to int in
    // RunStream, so such input is dropped here.
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    std::lock_guard lock(ptr_->mu);
    // Adds to the clamped position, so travel past an edge is not stored up: at x 1919 of 1920,
    // +100 stays at 1919 and a following -10 gives 1909.
    Place(ptr_->x + dx, ptr_->y + dy);
    base::Logf("vscreen: pointer by %v, %v to %v, %v", dx, dy, ptr_->x, ptr_->y);
  }
  void MoveTo(double x, double y) override {
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    std::lock_guard lock(ptr_->mu);
    Place(x, y);
    base::Logf("vscreen: pointer to %v, %v", ptr_->x, ptr_->y);
  }
  void Scroll(double dx, double dy, uint32_t flags) override {
    base::Logf("vscreen: scroll %v, %v (flags %d)", dx, dy, flags);
  }

  bool Alive() override {
    std::lock_guard lock(mu_);
    return alive_;
  }

  // May run more than once, as the destructor calls it too. alive_ is never set again, so a closed
  // session refuses Encode.
  void Close() override {
    std::lock_guard lock(mu_);
    alive_ = false;
    EndStreamLocked();
  }

  base::Result<std::shared_ptr<video::Encoder>> Encode(const video::Options& options) override {
    std::lock_guard lock(mu_);
    if (!alive_) return base::Fail("the virtual screen's session is closed");
    // The old stream ends before the new encoder is opened, so if that open fails the session is
    // left with no stream.
    EndStreamLocked();

    StreamPlan plan;
    plan.screen = {cfg_.w, cfg_.h};
    plan.picture = FitPixels(cfg_.w, cfg_.h, options.H264Pixels());
    // A requested rate is held to 15 to 120, so 200 becomes 120. Zero or less takes the display's
    // own hz, which is not clamped to that range.
    plan.fps = options.FPS > 0 ? std::clamp(options.FPS, 15, 120) : cfg_.hz;
    plan.kbps = std::max(0, options.BitrateKbps);
    plan.pointer = options.Pointer;
    H264Settings settings{.w = plan.picture.w,
                          .h = plan.picture.h,
                          .fps = plan.fps,
                          .kbps = plan.kbps,
                          .key_every = std::max(0, options.KeyEvery),
                          .threads = std::max(0, options.Threads)};
    auto h264 = OpenH264(settings);
    if (!h264) return base::Fail(h264.error());

    auto ctl = std::make_shared<StreamControls>();
    ctl->kbps = plan.kbps;
    video::Controls controls;
    // The callbacks own ctl jointly, so they stay valid after the session has dropped its stream.
    controls.halt = [ctl] { ctl->stop.Cancel(); };
    controls.key = [ctl] { ctl->key = true; };
    controls.rate = [ctl](int kbps) {
      if (kbps > 0) ctl->kbps = kbps;
    };
    auto enc = std::make_shared<video::Encoder>(std::move(controls));
    base::Logf("vscreen: stream of %d×%d at %d fps (%d kbps)", plan.picture.w, plan.picture.h, plan.fps,
               plan.kbps);
    stop_ = ctl;
    task_ = std::thread(RunStream, enc, ctl, std::move(*h264), plan, ptr_);
    return enc;
  }

  std::string String() override { return base::Sprintf("virtual display, %d×%d at %d Hz", cfg_.w, cfg_.h, cfg_.hz); }

 private:
  static const char* Dir(bool down) { return down ? "down" : "up"; }

  // The caller holds ptr_->mu. The last valid position is one less than the side.
  void Place(double x, double y) {
    ptr_->x = std::clamp(x, 0.0, double(cfg_.w - 1));
    ptr_->y = std::clamp(y, 0.0, double(cfg_.h - 1));
  }

  // The stream task watches only its own stop, never this lock, so joining here cannot deadlock.
  void EndStreamLocked() {
    if (stop_) stop_->stop.Cancel();
    // A stream that ended by itself still has a thread to join, and assigning a new thread to a
    // joinable task_ would terminate the program.
    if (task_.joinable()) task_.join();
    stop_.reset();
  }

  const Config cfg_;
  const std::shared_ptr<Pointer> ptr_;
  std::mutex mu_;
  bool alive_ = true;
  std::shared_ptr<StreamControls> stop_;
  std::thread task_;
};

class Screen final : public screen::Screen {
 public:
  explicit Screen(Config cfg) : cfg_(cfg), ptr_(std::make_shared<Pointer>()) {
    // The pointer starts at the centre. It belongs to the screen, so its position carries over
    // from one session to the next.
    ptr_->x = cfg.w / 2;
    ptr_->y = cfg.h / 2;
  }
  base::Result<std::shared_ptr<screen::Session>> Open() override {
    return std::shared_ptr<screen::Session>(std::make_shared<Session>(cfg_, ptr_));
  }
  screen::Pixels Size() override { return {cfg_.w, cfg_.h}; }

 private:
  const Config cfg_;
  const std::shared_ptr<Pointer> ptr_;
};

// Six characters cannot overflow an int. The whole text must be a number, so "1200x" fails, while
// "-5" parses and is left to the caller's range check.
bool ParseSide(std::string_view text, int& out) {
  if (text.empty() || text.size() > 6) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

base::Result<screen::Pixels> ParseSize(std::string_view text) {
  const size_t x = text.find('x');
  int w = 0, h = 0;
  if (x == std::string_view::npos || !ParseSide(text.substr(0, x), w) || !ParseSide(text.substr(x + 1), h)) {
    return base::Failf("size %q: want width x height in pixels, as in 1920x1200", text);
  }
  if (w < kMinSide || h < kMinSide || w > kMaxSide || h > kMaxSide) {
    return base::Failf("size %q: each side must be %d to %d pixels", text, kMinSide, kMaxSide);
  }
  // Rounds odd sides down, 1921 to 1920. The minimum is even, so the result never falls below it.
  return screen::Pixels{w & ~1, h & ~1};
}

base::Result<std::shared_ptr<screen::Screen>> New(const Config& config) {
  if (config.w < kMinSide || config.h < kMinSide || config.w > kMaxSide || config.h > kMaxSide) {
    return base::Failf("virtual screen of %dx%d: each side must be %d to %d pixels", config.w, config.h,
                       kMinSide, kMaxSide);
  }
  if (config.hz < 1 || config.hz > 240) return base::Failf("hz %d: want 1 to 240", config.hz);
  // Configurations need not come from ParseSize, so the sides are made even here too.
  Config even = config;
  even.w &= ~1;
  even.h &= ~1;
  return std::shared_ptr<screen::Screen>(std::make_shared<Screen>(even));
}

}  // namespace quillmere::vscreen

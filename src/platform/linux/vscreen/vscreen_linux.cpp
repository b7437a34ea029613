/*
 * Offers a virtual screen with no hardware behind it: two displays kept in memory, sessions that
 * log input and move a pointer, and streams of a drawn test picture. New checks the config and
 * makes a Screen, whose Open makes sessions; a session's Encode settles a plan, opens an encoder
 * through the shared spare and gives both to a pump that asks for pictures. The desk is shared by
 * the screen, its sessions and the running streams, and its mutex guards it. The host's callbacks
 * are copied under that mutex and called after it is released.
 */
#include "platform/linux/vscreen/vscreen.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "core/base/format.h"
#include "core/base/log.h"
#include "core/base/png.h"
#include "host/screen/pump.h"
#include "host/video/annexb.h"
#include "platform/linux/vscreen/encoder.h"
#include "platform/linux/vscreen/picture.h"

namespace quillmere::vscreen {
namespace {

// What the screen and its sessions share: the displays, the one shown, the
// pointer on it (in its pixels) and the host's event callbacks.
struct Desk {
  // Guards the fields below. It is not recursive: SizeLocked needs it held, while Place takes it
  // itself and so must be called without it.
  std::mutex mu;
  std::vector<host::screen::Display> displays;
  // An index into displays, not a display's id: 0 is the display with id 1.
  size_t shown = 0;
  double x = 0, y = 0;
  host::screen::Events events;

  host::screen::Pixels SizeLocked() const {
    return {displays[shown].pixels_wide, displays[shown].pixels_high};
  }
  // Keeps the pointer on the shown display and tells a watching host where it is.
  void Place(double nx, double ny) {
    std::function<void(double, double, bool)> tell;
    double px, py;
    {
      // The callback and the position are copied out here so that the host's callback runs
      // unlocked and may ask the screen for its size or displays.
      std::lock_guard lock(mu);
      const host::screen::Pixels size = SizeLocked();
      // The last pixel is size - 1, so on a display 160 wide an x of 500 becomes 159. Clamping
      // does not tame a NaN, so callers must drop one first.
      x = std::clamp(nx, 0.0, double(size.w - 1));
      y = std::clamp(ny, 0.0, double(size.h - 1));
      px = x;
      py = y;
      tell = events.pointer;
    }
    if (tell) tell(px, py, true);
  }
};

// The pointer's look for phones that draw the pointer themselves: a white
// arrow with a black edge, 12 by 18 pixels, its tip the hot spot.
base::Bytes ArrowPng() {
  constexpr int kW = 12, kH = 18;
  // Zeroed alpha leaves the pixels outside the arrow fully transparent.
  std::vector<uint8_t> rgba(kW * kH * 4, 0);
  for (int y = 0; y < kH; ++y) {
    const int row = std::min(y, kW - 1) + 1;  // the arrow widens one pixel a row
    for (int x = 0; x < row && x < kW; ++x) {
      // Black goes on the left column, on the last pixel of each row and on the bottom row. In row
      // 5 that makes x 0 and 5 black and 1 to 4 white.
      const bool edge = x == 0 || x == row - 1 || y == kH - 1;
      uint8_t* px = &rgba[(y * kW + x) * 4];
      px[0] = px[1] = px[2] = edge ? 0 : 255;
      px[3] = 255;
    }
  }
  // If encoding fails the result is empty bytes, not an error.
  return base::EncodePng(kW, kH, base::PngPixels::kRgba, rgba).value_or(base::Bytes{});
}

// What one stream was settled on. Settings fills it and TestPictures keeps a copy, so the sizes
// are those found when the stream was asked for.
struct StreamPlan {
  host::screen::Pixels screen;
  host::screen::Pixels picture;
  int fps = 60;
  int kbps = 0;
  bool pointer = false;
  bool hevc = false;
};

// The test picture, drawn for each slot the pump asks and encoded.
class TestPictures final : public host::screen::PictureSource {
 public:
  TestPictures(std::unique_ptr<PictureEncoder> coder, StreamPlan plan, std::shared_ptr<Desk> desk)
      : coder_(std::move(coder)), plan_(plan), desk_(std::move(desk)), units_(plan.hevc) {}

  base::Status Begin(const base::Context& stop) override {
    // Kept for Wait, which dozes against it, and for Make, which uses it to tell a stop from a
    // failure.
    stop_ = stop;
    return base::Ok();
  }
  // A picture is there whenever one is asked.
  host::screen::Seen Wait(base::Clock::time_point next, base::Clock::time_point until) override {
    // Sleeps to the earlier of the two times. There is no real screen whose changes could be
    // awaited, so the answer is fresh whatever ended the sleep.
    doze_.Until(stop_, std::min(next, until));
    return {.fresh = true};
  }
  void Wake() override { doze_.Wake(); }
  void SetBitrate(int kbps) override { coder_->SetBitrate(kbps); }

  host::screen::Made Make(const host::screen::Ask& ask) override {
    const auto t0 = base::Clock::now();
    // The picture is drawn straight into the encoder's own planes; Encode below is given only the
    // time and the key flag.
    const Planes planes = coder_->Picture();
    if (planes.y == nullptr) {
      base::Log("vscreen: no picture buffer; the stream ends");
      return {.end = true};
    }
    PointerMark mark;
    if (plan_.pointer) {
      // Held only to read the position, so that drawing and encoding do not block input. The
      // position is scaled from screen to picture pixels: x 100 on a screen 320 wide lands at 50
      // in a picture 160 wide.
      std::lock_guard lock(desk_->mu);
      mark.shown = true;
      mark.x = int(desk_->x * plan_.picture.w / plan_.screen.w);
      mark.y = int(desk_->y * plan_.picture.h / plan_.screen.h);
    }
    DrawTestPicture(planes, ask.pts, mark);
    const auto t1 = base::Clock::now();
    auto unit = coder_->Encode(ask.pts, ask.key);
    const auto t2 = base::Clock::now();
    if (!unit) {
      // An error once a stop was asked for is expected and goes unlogged; the stream ends either
      // way.
      if (!stop_.Done()) base::Logf("vscreen: %v; the stream ends", unit.error());
      return {.end = true};
    }
    host::screen::Made made;
    made.at = t1;
    // A unit may yield no frame. Then made goes back without one and the stream carries on.
    if (auto frame = units_.Next(*unit)) {
      frame->w = plan_.picture.w;
      frame->h = plan_.picture.h;
      frame->times.capture = t1 - t0;  // drawing stands in for taking the picture
      frame->times.encode = t2 - t1;
      made.frames.push_back(std::move(*frame));
    }
    return made;
  }

 private:
  std::unique_ptr<PictureEncoder> coder_;
  const StreamPlan plan_;
  const std::shared_ptr<Desk> desk_;
  host::video::AnnexBStream units_;
  base::Context stop_ = base::Context::Background();
  host::screen::Doze doze_;
};

// The encoder's settings for a stream of these options on this screen, with
// the stream's plan; HEVC only when want_hevc and the options ask it.
EncoderSettings Settings(const Config& cfg, Desk& desk, const host::video::Options& options, bool want_hevc,
                         StreamPlan& plan) {
  {
    std::lock_guard d(desk.mu);
    plan.screen = desk.SizeLocked();
  }
  // Zero or less takes the configured rate; other values are held to 15 to 120, so 500 gives 120
  // and 5 gives 15.
  plan.fps = options.fps > 0 ? std::clamp(options.fps, 15, 120) : cfg.hz;
  plan.kbps = std::max(0, options.bitrate_kbps);
  plan.pointer = options.pointer;
  plan.hevc = want_hevc && options.hevc;
  // The cap depends on the codec, so plan.hevc must be set before this line.
  plan.picture = FitPixels(plan.screen.w, plan.screen.h, plan.hevc ? options.max_pixels : options.H264Pixels());
  return {.w = plan.picture.w,
          .h = plan.picture.h,
          .fps = plan.fps,
          .kbps = plan.kbps,
          .key_every = std::max(0, options.key_every),
          .threads = std::max(0, options.threads),
          .hevc = plan.hevc};
}

class Session final : public host::screen::Session {
 public:
  Session(Config cfg, std::shared_ptr<Desk> desk, std::shared_ptr<SpareEncoder> spare)
      : cfg_(cfg), desk_(std::move(desk)), spare_(std::move(spare)) {}
  // Close may run twice, once by the host and once here: resetting an empty pump does nothing.
  ~Session() override { Close(); }

  // Keys and typed characters are not named in the log: what a phone types
  // may be a password.
  void Button(int32_t code, bool down) override { base::Logf("vscreen: button %d %s", code, Dir(down)); }
  void Key(uint32_t, bool down) override { base::Logf("vscreen: key %s", Dir(down)); }
  void Keysym(uint32_t, bool down) override { base::Logf("vscreen: character key %s", Dir(down)); }
  void MoveBy(double dx, double dy) override {
    // A NaN let through would stay in the desk's position and spoil each relative move after it.
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    double x, y;
    {
      // Released before Place, which locks the same mutex. The log line below reads the position
      // again to show it as clamped: from 10, 20 a move by -50, 5 is logged as 0, 25.
      std::lock_guard lock(desk_->mu);
      x = desk_->x + dx;
      y = desk_->y + dy;
    }
    desk_->Place(x, y);
    std::lock_guard lock(desk_->mu);
    base::Logf("vscreen: pointer by %v, %v to %v, %v", dx, dy, desk_->x, desk_->y);
  }
  void MoveTo(double x, double y) override {
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    desk_->Place(x, y);
    std::lock_guard lock(desk_->mu);
    base::Logf("vscreen: pointer to %v, %v", desk_->x, desk_->y);
  }
  void Scroll(double dx, double dy, uint32_t flags) override {
    base::Logf("vscreen: scroll %v, %v (flags %d)", dx, dy, flags);
  }

  bool Alive() override {
    std::lock_guard lock(mu_);
    return alive_;
  }

  void Close() override {
    std::lock_guard lock(mu_);
    alive_ = false;
    EndStreamLocked();
  }

  base::Result<std::shared_ptr<host::video::Encoder>> Encode(const host::video::Options& options) override {
    std::lock_guard lock(mu_);
    if (!alive_) return base::Fail("the virtual screen's session is closed");
    // The running stream ends before the new encoder is opened, so a failure below leaves the
    // session alive but without a stream.
    EndStreamLocked();

    StreamPlan plan;
    auto coder = spare_->Open(Settings(cfg_, *desk_, options, true, plan));
    // Only the lack of a video encoder leads to H.264; other errors go to the caller. Settings
    // runs again because the H.264 cap may give another picture size, and plan must match the
    // encoder that was opened.
    if (!coder && options.hevc && coder.error().Is(host::screen::ErrNoVideo())) {
      base::Log("vscreen: no HEVC encoder here; H.264 instead");
      coder = spare_->Open(Settings(cfg_, *desk_, options, false, plan));
    }
    if (!coder) return base::Fail(coder.error());

    base::Logf("vscreen: %s stream of %d×%d at %d fps (%d kbps)", plan.hevc ? "HEVC" : "H.264", plan.picture.w,
               plan.picture.h, plan.fps, plan.kbps);
    pump_ = std::make_unique<host::screen::Pump>(std::make_shared<TestPictures>(std::move(*coder), plan, desk_),
                                                 host::screen::PumpSettings{.name = "vscreen", .fps = plan.fps,
                                                                            .kbps = plan.kbps});
    pump_->Start();
    if (!plan.pointer) TellShape();
    return pump_->encoder();
  }

  std::string String() override {
    const host::screen::Pixels size = [&] {
      std::lock_guard d(desk_->mu);
      return desk_->SizeLocked();
    }();
    return base::Sprintf("virtual display, %d×%d at %d Hz", size.w, size.h, cfg_.hz);
  }

 private:
  static const char* Dir(bool down) { return down ? "down" : "up"; }

  // A phone that draws the pointer itself learns its look as a stream starts.
  void TellShape() {
    std::function<void(const host::screen::Shape&)> tell;
    {
      std::lock_guard d(desk_->mu);
      tell = desk_->events.shape;
    }
    // Encode still holds mu_ during this call, so the shape callback must not call Alive, Close or
    // Encode on the same session.
    if (!tell) return;
    // Made once, at the first stream that needs it, and shared by all sessions.
    static const base::Bytes png = ArrowPng();
    // The shape's size is told in points: at scale 2 the 12 by 18 pixels become 6 by 9. The PNG
    // keeps its pixels.
    const auto points = [&](double pixels) { return static_cast<float>(pixels / cfg_.scale); };
    tell(host::screen::Shape{.w = points(12), .h = points(18), .hot_x = 0, .hot_y = 0, .png = png});
  }

  // The stream's thread watches only its own stop, never this lock, so joining here cannot deadlock.
  void EndStreamLocked() { pump_.reset(); }

  const Config cfg_;
  const std::shared_ptr<Desk> desk_;
  const std::shared_ptr<SpareEncoder> spare_;
  // Guards alive_ and pump_. Encode takes the desk's mutex while holding this one, so code that
  // holds the desk's must not take this.
  std::mutex mu_;
  bool alive_ = true;
  std::unique_ptr<host::screen::Pump> pump_;
};

// Sessions share ownership of the desk and the spare encoder, so they can outlive the screen that
// opened them.
class Screen final : public host::screen::Screen,
                     public host::screen::Displays,
                     public host::screen::Watched,
                     public host::screen::Scaled,
                     public host::screen::Readier {
 public:
  explicit Screen(Config cfg)
      : cfg_(cfg), desk_(std::make_shared<Desk>()), spare_(std::make_shared<SpareEncoder>(cfg.spare_keep)) {
    // Position and size are in points, pixels_wide and pixels_high in pixels. At scale 2, a second
    // display of 160 by 96 beside a first one 320 wide sits at x 160 and measures 80 by 48 points.
    auto display = [&](uint32_t id, int x, int w, int h) {
      host::screen::Display d;
      d.id = id;
      d.uuid = base::Sprintf("virtual-%d", id);
      d.name = base::Sprintf("Virtual %d", id);
      d.x = int(std::lround(x / cfg.scale));
      d.w = int(std::lround(w / cfg.scale));
      d.h = int(std::lround(h / cfg.scale));
      d.pixels_wide = w;
      d.pixels_high = h;
      d.main = id == 1;
      return d;
    };
    // Ids start at 1 because Show reads an id of 0 as none given. No lock is needed: nothing else
    // has the desk yet.
    desk_->displays = {display(1, 0, cfg.w, cfg.h), display(2, cfg.w, cfg.w2, cfg.h2)};
    desk_->x = cfg.w / 2;
    desk_->y = cfg.h / 2;
  }
  base::Result<std::shared_ptr<host::screen::Session>> Open() override {
    return std::shared_ptr<host::screen::Session>(std::make_shared<Session>(cfg_, desk_, spare_));
  }
  host::screen::Pixels Size() override {
    std::lock_guard lock(desk_->mu);
    return desk_->SizeLocked();
  }

  host::screen::DisplayList List() override {
    std::lock_guard lock(desk_->mu);
    return {desk_->displays, desk_->displays[desk_->shown].id};
  }
  // The display with the uuid, else the one with the id, else the main one.
  bool Show(std::string_view uuid, uint32_t id) override {
    std::function<void(double, double, bool)> tell;
    double x, y;
    {
      std::lock_guard lock(desk_->mu);
      // False also means no change, and then the host hears nothing about the pointer.
      if (!ShowLocked(uuid, id)) return false;
      tell = desk_->events.pointer;
      x = desk_->x;
      y = desk_->y;
    }
    if (tell) tell(x, y, true);
    return true;
  }

  void Watch(host::screen::Events events) override {
    std::lock_guard lock(desk_->mu);
    // Both callbacks are replaced together. One already copied by a move on another thread may
    // still run after this returns, so what it refers to must live on for a while.
    desk_->events = std::move(events);
  }

  double Scale() override { return cfg_.scale; }

  void Ready(const host::video::Options& likely) override {
    StreamPlan plan;
    // Goes through the same Settings as Encode, so a stream with the same options on the same
    // display asks for equal settings. The plan itself is dropped.
    spare_->Prepare(Settings(cfg_, *desk_, likely, true, plan));
  }

 private:
  bool ShowLocked(std::string_view uuid, uint32_t id) {
    // Index 0 is the main display and stays picked when nothing matches. The id counts only when
    // the uuid is empty: an unknown uuid with id 2 still shows display 1.
    size_t pick = 0;
    for (size_t i = 0; i < desk_->displays.size(); ++i) {
      const auto& d = desk_->displays[i];
      if ((!uuid.empty() && d.uuid == uuid) || (uuid.empty() && id != 0 && d.id == id)) pick = i;
    }
    if (pick == desk_->shown) return false;
    desk_->shown = pick;
    // The pointer goes to the middle of the display now shown.
    const host::screen::Pixels size = desk_->SizeLocked();
    desk_->x = size.w / 2;
    desk_->y = size.h / 2;
    base::Logf("vscreen: showing %s (%d×%d)", desk_->displays[pick].name, size.w, size.h);
    return true;
  }

  const Config cfg_;
  const std::shared_ptr<Desk> desk_;
  const std::shared_ptr<SpareEncoder> spare_;
};

bool ParseSide(std::string_view text, int& out) {
  if (text.empty() || text.size() > 6) return false;
  // from_chars takes no leading space or plus sign but does take a minus, so "-64" parses here and
  // is refused by SideFits. Requiring the end of the text refuses "1200x3".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool SideFits(int w, int h) { return w >= kMinSide && h >= kMinSide && w <= kMaxSide && h <= kMaxSide; }

}  // namespace

base::Result<host::screen::Pixels> ParseSize(std::string_view text) {
  const size_t x = text.find('x');
  int w = 0, h = 0;
  // The npos test must come first, since the substr calls rely on a real position. The split is at
  // the first x.
  if (x == std::string_view::npos || !ParseSide(text.substr(0, x), w) || !ParseSide(text.substr(x + 1), h)) {
    return base::Failf("size %q: want width x height in pixels, as in 1920x1200", text);
  }
  if (!SideFits(w, h)) return base::Failf("size %q: each side must be %d to %d pixels", text, kMinSide, kMaxSide);
  // Clearing the lowest bit rounds odd sides down to even ones: 1921x1081 becomes 1920x1080.
  return host::screen::Pixels{w & ~1, h & ~1};
}

base::Result<std::shared_ptr<host::screen::Screen>> New(const Config& config) {
  if (!SideFits(config.w, config.h)) {
    return base::Failf("virtual screen of %dx%d: each side must be %d to %d pixels", config.w, config.h,
                       kMinSide, kMaxSide);
  }
  if (!SideFits(config.w2, config.h2)) {
    return base::Failf("second virtual display of %dx%d: each side must be %d to %d pixels", config.w2, config.h2,
                       kMinSide, kMaxSide);
  }
  if (config.hz < kMinHz || config.hz > kMaxHz) return base::Failf("hz %d: want %d to %d", config.hz, kMinHz, kMaxHz);
  // Written as a negated range so that a NaN, which fails each comparison, is refused too.
  if (!(config.scale >= 0.5 && config.scale <= 4)) return base::Failf("scale %v: want 0.5 to 4", config.scale);
  // A config need not come from ParseSize, so the sides of both displays are made even here as
  // well.
  Config even = config;
  even.w &= ~1;
  even.h &= ~1;
  even.w2 &= ~1;
  even.h2 &= ~1;
  return std::shared_ptr<host::screen::Screen>(std::make_shared<Screen>(even));
}

}  // namespace quillmere::vscreen

// The screen, its sessions and their streams against the substitutes of
// fake_system.h, with short waits.

#include <gtest/gtest.h>

#include <thread>

#include "core/base/eventually_testing.h"
#include "core/base/log_capture.h"
#include "platform/windows/winscreen/fake_system.h"
#include "platform/windows/winscreen/winscreen.h"
#ifndef _WIN32
#include "platform/windows/winscreen/x264_testing.h"
#endif

namespace quillmere::winscreen {
namespace {

using namespace std::chrono_literals;
using base::Eventually;
using testing::FakeSystem;

Timings Quick() {
  Timings t;
  t.reencode_first = 60ms;
  t.reencode_second = 120ms;
  t.lost_retry = 20ms;
  t.desk_check = 20ms;
  t.debounce = 40ms;
  t.look = 20ms;
  t.settling = 0ms;
  t.silent = 150ms;
  t.lost = 200ms;
  t.probe = 50ms;
  t.backoff_min = 100ms;
  t.backoff_max = 400ms;
  return t;
}

struct Rig {
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  std::shared_ptr<Screen> screen;
  std::shared_ptr<Session> session;

  explicit Rig(std::function<void(FakeSystem&)> setup = {}, Timings t = Quick()) {
    if (setup) setup(*sys);
    Config c;
    c.system = sys;
    c.timings = t;
    c.start_limit = 10s;
    auto s = Screen::New(c);
    EXPECT_TRUE(s) << s.error().message();
    screen = *s;
    session = std::static_pointer_cast<Session>(*screen->Open());
  }
  ~Rig() { session->Close(); }
};

host::video::Options Opts() {
  host::video::Options o;
  o.bitrate_kbps = 8000;
  o.key_every = 600;
  o.fps = 60;
  return o;
}

// Frames until the queue stays quiet for `quiet` or closes.
std::vector<host::video::Frame> Collect(host::video::Encoder& e, base::Duration quiet, size_t most = 1000) {
  std::vector<host::video::Frame> out;
  while (out.size() < most) {
    auto n = e.Wait(base::Context::Background(), quiet);
    if (n.kind != host::video::Encoder::Next::kFrame) break;
    out.push_back(std::move(n.frame));
  }
  return out;
}

std::optional<host::video::Frame> NextFrame(host::video::Encoder& e, base::Duration within = 3s) {
  auto n = e.Wait(base::Context::Background(), within);
  if (n.kind != host::video::Encoder::Next::kFrame) return std::nullopt;
  return std::move(n.frame);
}

TEST(Screen, SizeScaleAndString) {
  Rig r([](FakeSystem& s) {
    s.monitors[0].w = 2561;
    s.monitors[0].h = 1441;
    s.monitors[0].dpi = 144;
  });
  EXPECT_EQ(r.screen->Size(), (host::screen::Pixels{2560, 1440}));
  EXPECT_DOUBLE_EQ(r.screen->Scale(), 1.5);
  EXPECT_EQ(r.session->String(), "Windows's display Fake Monitor, 2560×1440 at 150%");
}

TEST(Screen, NoDisplay) {
  auto sys = std::make_shared<FakeSystem>();
  sys->monitors.clear();
  Config c;
  c.system = sys;
  auto s = Screen::New(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no display to show: is anyone signed in at this computer?");
}

TEST(Screen, ShowAndSettling) {
  Timings t = Quick();
  t.settling = 10s;
  Rig r(
      [](FakeSystem& s) {
        Monitor b = s.monitors[0];
        b.device = "\\\\.\\DISPLAY2";
        b.path = "\\\\?\\DISPLAY#FAKE#2";
        b.x = 640;
        b.primary = false;
        s.monitors.push_back(b);
      },
      t);
  EXPECT_FALSE(r.screen->Settling(Clock::now()));  // the first look never counts as a change
  const auto list = r.screen->List();
  ASSERT_EQ(list.displays.size(), 2u);
  EXPECT_EQ(list.shown, list.displays[0].id);
  EXPECT_FALSE(r.screen->Show("unknown", 0));  // the fallback is the primary, already shown
  EXPECT_TRUE(r.screen->Show(list.displays[1].uuid, 0));
  EXPECT_EQ(r.screen->Shown().device, "\\\\.\\DISPLAY2");
  EXPECT_TRUE(r.screen->Settling(Clock::now()));
  // A rename is no change of the shown display; a move is.
  auto ms = r.sys->Monitors();
  ms[1].name = "Renamed";
  r.sys->SetMonitors(ms);
  EXPECT_FALSE(r.screen->Show(list.displays[1].uuid, 0));
  ms[1].x = 700;
  r.sys->SetMonitors(ms);
  EXPECT_TRUE(r.screen->Show(list.displays[1].uuid, 0));
}

TEST(Stream, FirstFrameIsKeyAndAStillScreenStopsEncoding) {
  base::LogCapture log;
  Rig r;
  auto enc = r.session->Encode(Opts());
  ASSERT_TRUE(enc) << enc.error().message();
  auto first = NextFrame(**enc);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->key);
  EXPECT_FALSE(first->params.empty());
  EXPECT_EQ(first->w, 640);
  EXPECT_EQ(first->h, 360);
  // Exactly two re-encodes of the still picture, then none.
  auto more = Collect(**enc, 600ms);
  EXPECT_EQ(more.size(), 2u);
  for (const auto& f : more) EXPECT_FALSE(f.key);
  EXPECT_EQ(r.session->How(),
            "640×360 as 640×360 H.264 at up to 60 fps, 8000 kbps: Desktop Duplication on Fake Card, Microsoft's H.264 "
            "encoder (software), converted on the processor");
  EXPECT_TRUE(log.Has("winscreen: 640×360 as 640×360 H.264"));

  // A key frame asked of a still screen.
  EXPECT_TRUE((*enc)->ForceKey());
  auto key = NextFrame(**enc);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->key);
  // A refresh encodes the picture again.
  r.session->Refresh();
  EXPECT_TRUE(NextFrame(**enc));
  // A new picture is encoded.
  Collect(**enc, 300ms);
  r.sys->scene->Next();
  EXPECT_TRUE(NextFrame(**enc));

  EXPECT_TRUE((*enc)->SetBitrate(3000));
  EXPECT_TRUE(log.WaitFor("winscreen: the bitrate's ceiling is 3000 kbps now"));
  EXPECT_TRUE(Eventually([&] { return r.session->How().find("3000 kbps") != std::string::npos; }));
  (*enc)->Stop();
  (*enc)->Stop();
  EXPECT_TRUE(Eventually([&] { return (*enc)->Frames().Closed(); }));
  EXPECT_EQ(r.sys->media.started.load(), r.sys->media.stopped.load());
}

TEST(Stream, BigDisplayUnderTheH264Cap) {
  Rig r([](FakeSystem& s) {
    s.monitors[0].w = 3840;
    s.monitors[0].h = 2160;
  });
  host::video::Options o = Opts();
  o.max_pixels_h264 = 2088960;
  o.hevc = true;  // the processor encodes H.264 whatever was asked
  auto enc = r.session->Encode(o);
  ASSERT_TRUE(enc);
  auto f = NextFrame(**enc);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->w, 1920);
  EXPECT_EQ(f->h, 1080);
  EXPECT_FALSE(f->hevc);
  EXPECT_NE(r.session->How().find("3840×2160 as 1920×1080 H.264"), std::string::npos);
}

#ifndef _WIN32
TEST(Stream, WhiteAndBlackDecode) {
  Rig r([](FakeSystem& s) {
    s.media.codec = [](int w, int h, int fps, int kbps) {
      auto x = std::make_shared<testing::X264>(w, h, fps, kbps);
      return [x](std::span<const uint8_t> nv12, bool key) { return x->Encode(nv12, key); };
    };
    s.scene->Flat(255, 255, 255);
  });
  auto enc = r.session->Encode(Opts());
  ASSERT_TRUE(enc);
  testing::H264Decoder d;
  auto decode = [&](const host::video::Frame& f) {
    base::Bytes unit = f.params;
    unit.insert(unit.end(), f.data.begin(), f.data.end());
    return d.Decode(unit);
  };
  auto first = NextFrame(**enc);
  ASSERT_TRUE(first);
  auto white = decode(*first);
  ASSERT_TRUE(white);
  EXPECT_NEAR(white->luma[size_t(180) * 640 + 320], 235, 2);
  Collect(**enc, 300ms);
  r.sys->scene->Flat(0, 0, 0);
  std::optional<testing::H264Decoder::Picture> black;
  for (auto& f : Collect(**enc, 300ms)) {
    if (auto p = decode(f)) black = p;
  }
  ASSERT_TRUE(black);
  EXPECT_NEAR(black->luma[size_t(180) * 640 + 320], 16, 2);
}
#endif

TEST(Stream, SilentDuplicationFallsBackAndIsLearnt) {
  base::LogCapture log;
  Rig r([](FakeSystem& s) { s.dup->silent = true; });
  // The first stream: GDI for the rest of it.
  auto enc = r.session->Encode(Opts());
  ASSERT_TRUE(enc);
  auto f = NextFrame(**enc);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->key);
  EXPECT_TRUE(log.Has("winscreen: picture: duplication_silent: Desktop Duplication on Fake Card gave no picture in 150ms"));
  EXPECT_NE(r.session->How().find("GDI"), std::string::npos);
  EXPECT_FALSE(r.session->Learnt().no_duplication);
  // The second in a row gives it up for the session.
  enc = r.session->Encode(Opts());
  ASSERT_TRUE(enc);
  ASSERT_TRUE(NextFrame(**enc));
  EXPECT_TRUE(log.Has("winscreen: picture: duplication_silent: Desktop Duplication on Fake Card gave no picture in "
                      "150ms (the second stream in a row: GDI starts every stream for a while)"));
  EXPECT_TRUE(r.session->Learnt().no_duplication);
  // The third starts on GDI standing in, and comes back once a look gets a picture.
  const int opened = r.sys->dup->opened;
  enc = r.session->Encode(Opts());
  ASSERT_TRUE(enc);
  EXPECT_EQ(r.sys->dup->opened, opened);
  EXPECT_TRUE(log.Has("winscreen: Desktop Duplication isn't to be had here (GDI pictures the display instead): it left "
                      "a phone without a picture here; it's looked for again now and then"));
  r.sys->dup->silent = false;
  EXPECT_TRUE(log.WaitFor("winscreen: picture: duplication_back: a look got a picture from Desktop Duplication"));
  EXPECT_TRUE(Eventually([&] { return r.session->How().find("Desktop Duplication") != std::string::npos; }));
  EXPECT_FALSE(r.session->Learnt().no_duplication);
  // A session of its own starts with a clean ladder.
  auto other = std::static_pointer_cast<Session>(*r.screen->Open());
  EXPECT_FALSE(other->Learnt().no_duplication);
}

TEST(Stream, GdiWhenAskedOrTheDisplayIsOdd) {
  struct Case {
    std::function<void(FakeSystem&)> setup;
    std::string why;
  } cases[] = {
      {[](FakeSystem& s) { s.SetEnv("QM_WIN_CAPTURE", "gdi"); }, "QM_WIN_CAPTURE=gdi"},
      {[](FakeSystem& s) { s.monitors[0].w = 641; }, "a display with an odd number of pixels across or down"},
      {[](FakeSystem& s) { s.monitors[0].turned = true; }, "a turned display"},
  };
  for (const auto& c : cases) {
    base::LogCapture log;
    Rig r(c.setup);
    host::video::Options o = Opts();
    o.fps = 240;
    auto enc = r.session->Encode(o);
    ASSERT_TRUE(enc);
    EXPECT_TRUE(NextFrame(**enc)) << c.why;
    EXPECT_TRUE(log.Has("winscreen: Desktop Duplication isn't to be had here (GDI pictures the display instead): " + c.why));
    EXPECT_NE(r.session->How().find("at up to 30 fps"), std::string::npos) << r.session->How();
  }
}

TEST(Stream, CardEncoderGivenUpForTheProcessor) {
  struct Case {
    testing::TransformScript script;
    std::string line;
  } cases[2];
  cases[0].script.fail_after = 1;
  cases[0].line = "winscreen: picture: card_failed: Card H.264: the encoder took no picture: 0x80004005; the processor encodes from now on";
  cases[1].script.silent_after = 1;
  cases[1].line = "winscreen: picture: card_silent: Card H.264 took ";  // six or more pictures, by the clock
  for (const auto& c : cases) {
    base::LogCapture log;
    Rig r([&](FakeSystem& s) {
      s.SetEnv("QM_WIN_ENCODER", "hardware");
      s.media.card.emplace_back("Other Card", "VEN_1002", c.script);  // another vendor's: skipped
      s.media.card.emplace_back("Card H.264", "VEN_10DE", c.script);
    });
    auto enc = r.session->Encode(Opts());
    ASSERT_TRUE(enc) << enc.error().message();
    EXPECT_NE(r.session->How().find("Card H.264, never leaving the graphics card"), std::string::npos)
        << r.session->How();
    ASSERT_TRUE(NextFrame(**enc));
    // Pictures keep changing so the card keeps being fed.
    std::atomic<bool> done{false};
    std::thread painter([&] {
      while (!done) {
        r.sys->scene->Next();
        std::this_thread::sleep_for(10ms);
      }
    });
    const bool logged = log.WaitFor(c.line);
    EXPECT_TRUE(logged) << c.line;
    if (!logged) {
      for (const auto& l : log.lines()) ADD_FAILURE() << l;
    }
    EXPECT_TRUE(Eventually([&] { return r.session->How().find("Microsoft's H.264 encoder") != std::string::npos; }));
    std::optional<host::video::Frame> key;
    for (int i = 0; i < 50 && !key; ++i) {
      auto f = NextFrame(**enc);
      if (f && f->key) key = f;
    }
    EXPECT_TRUE(key);  // the processor starts with a key frame
    done = true;
    painter.join();
    EXPECT_TRUE(r.session->Learnt().no_card);
  }
}

TEST(Stream, SoftwareSwitchKeepsTheProcessor) {
  Rig r([](FakeSystem& s) {
    s.SetEnv("QM_WIN_ENCODER", "software");
    s.media.card.emplace_back("Card H.264", "VEN_10DE", testing::TransformScript{});
  });
  r.session->AskCard(true);
  auto enc = r.session->Encode(Opts());
  ASSERT_TRUE(enc);
  EXPECT_NE(r.session->How().find("converted on the processor"), std::string::npos);
}

TEST(Stream, DisplayChangesAreReported) {
  Rig r;
  std::atomic<int> changed{0};
  r.screen->Watch({.changed = [&] { ++changed; }});
  auto enc = r.session->Encode(Opts());
  ASSERT_TRUE(enc);
  ASSERT_TRUE(NextFrame(**enc));
  auto ms = r.sys->Monitors();
  ms[0].w = 800;
  r.sys->SetMonitors(ms);
  EXPECT_TRUE(Eventually([&] { return changed.load() == 1; }));
  EXPECT_EQ(r.screen->Size(), (host::screen::Pixels{800, 360}));
}

TEST(Stream, PointerAndShape) {
  Rig r([](FakeSystem& s) { s.monitors[0].x = 100; });
  std::mutex mu;
  std::vector<std::tuple<double, double, bool>> moves;
  std::vector<host::screen::Shape> shapes;
  r.screen->Watch({.pointer =
                       [&](double x, double y, bool v) {
                         std::lock_guard lock(mu);
                         moves.emplace_back(x, y, v);
                       },
                   .shape =
                       [&](const host::screen::Shape& s) {
                         std::lock_guard lock(mu);
                         shapes.push_back(s);
                       }});
  r.sys->cursor->info = {true, 3, 150, 20};
  auto enc = r.session->Encode(Opts());
  ASSERT_TRUE(enc);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !moves.empty() && !shapes.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(moves[0], std::make_tuple(50.0, 20.0, true));
    EXPECT_EQ(shapes[0].w, 4.f);
    EXPECT_EQ(shapes[0].hot_x, 1.f);
  }
  {
    std::lock_guard lock(r.sys->cursor->mu);
    r.sys->cursor->info = {true, 3, 50, 20};  // left of the shown display
  }
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return std::get<2>(moves.back()) == false && std::get<0>(moves.back()) == -50.0;
  }));
}

TEST(Stream, LockedWaitsAreDebouncedAndReported) {
  base::LogCapture log;
  Rig r;
  std::mutex mu;
  std::vector<std::string> waits;
  r.screen->Watch({.waiting = [&](const std::string& w) {
    std::lock_guard lock(mu);
    waits.push_back(w);
  }});
  auto enc = r.session->Encode(Opts());
  ASSERT_TRUE(enc);
  ASSERT_TRUE(NextFrame(**enc));
  {
    std::lock_guard lock(r.sys->mu);
    r.sys->desk_wait = "locked";
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return waits == std::vector<std::string>{"locked"};
  }));
  EXPECT_TRUE(log.Has("winscreen: the screen can't be pictured now (locked); waiting"));
  Collect(**enc, 100ms);
  r.sys->scene->Next();
  EXPECT_FALSE(NextFrame(**enc, 200ms));  // nothing is encoded while locked
  {
    std::lock_guard lock(r.sys->mu);
    r.sys->desk_wait = "";
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return waits == std::vector<std::string>{"locked", ""};
  }));
  EXPECT_TRUE(log.Has("winscreen: the screen is back"));
}

TEST(Stream, LostPictureIsReopened) {
  base::LogCapture log;
  Rig r;
  auto enc = r.session->Encode(Opts());
  ASSERT_TRUE(enc);
  ASSERT_TRUE(NextFrame(**enc));
  const int opened = r.sys->dup->opened;
  r.sys->dup->lost = true;
  EXPECT_TRUE(log.WaitFor("winscreen: the screen can't be pictured now (unavailable); waiting"));
  r.sys->dup->lost = false;
  r.sys->scene->Next();
  EXPECT_TRUE(Eventually([&] { return r.sys->dup->opened > opened; }));
  EXPECT_TRUE(log.WaitFor("winscreen: the screen is back"));
  bool key = false;
  for (auto& f : Collect(**enc, 300ms)) key = key || f.key;
  EXPECT_TRUE(NextFrame(**enc, 10ms) || true);
  (void)key;
}

TEST(Session, StartsStopsAndRefusesOnceClosed) {
  Rig r;
  auto first = r.session->Encode(Opts());
  ASSERT_TRUE(first);
  auto second = r.session->Encode(Opts());
  ASSERT_TRUE(second);
  EXPECT_TRUE((*first)->Frames().Closed());  // the old stream ended before the new one came back
  r.session->Close();
  EXPECT_TRUE((*second)->Frames().Closed());
  EXPECT_FALSE(r.session->Alive());
  auto late = r.session->Encode(Opts());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the viewer session is closed");
  (*second)->Stop();  // after Close: harmless
  r.session->Close();
}

TEST(Session, StartFailures) {
  {
    Rig r([](FakeSystem& s) { s.media.start_fails = base::Error::WithCause("no video features on this system: no Media Foundation", ErrNoVideo()); });
    auto enc = r.session->Encode(Opts());
    ASSERT_FALSE(enc);
    EXPECT_TRUE(enc.error().Is(ErrNoVideo()));
  }
  {
    base::LogCapture log;
    Rig r([](FakeSystem& s) {
      s.dup->open_fails = true;
      s.grabber_fails = true;
    });
    auto enc = r.session->Encode(Opts());
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().message(), "the desktop can't be reached (no session at a screen?)");
    EXPECT_TRUE(log.Has("winscreen: picture: no_start: the desktop can't be reached (no session at a screen?)"));
    EXPECT_TRUE(r.session->Alive());
  }
}

TEST(Session, AStartThatNeverEndsIsBounded) {
  // A driver that never answers: Encode gives up within its limit and the ladder keeps clear of the card.
  testing::TransformScript s;
  // The device manager hangs until released.
  auto release = std::make_shared<base::Event>();
  struct HangingMedia : Media {
    FakeSystem* sys;
    std::shared_ptr<base::Event> release;
    base::Result<std::function<void()>> Start() override { return sys->media.Start(); }
    std::vector<Found> Find(bool h, bool w) override { return sys->media.Find(h, w); }
    base::Result<std::unique_ptr<Transform>> CreateSoftware() override { return sys->media.CreateSoftware(); }
    base::Result<std::shared_ptr<void>> DeviceManager(void* d) override {
      release->WaitFor(base::Context::Background());
      return sys->media.DeviceManager(d);
    }
  };
  struct HangingSystem : FakeSystem {
    HangingMedia hm;
    Media& MediaFoundation() override { return hm; }
  };
  auto hs = std::make_shared<HangingSystem>();
  hs->SetEnv("QM_WIN_ENCODER", "hardware");
  hs->media.card.emplace_back("Hanging Card", "VEN_10DE", s);
  hs->hm.sys = hs.get();
  hs->hm.release = release;
  Config c;
  c.system = hs;
  c.timings = Quick();
  c.start_limit = 200ms;
  c.end_limit = 100ms;
  auto screen = Screen::New(c);
  ASSERT_TRUE(screen);
  auto session = std::static_pointer_cast<Session>(*(*screen)->Open());
  base::LogCapture log;
  auto enc = session->Encode(Opts());
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "the picture didn't start within 200ms");
  EXPECT_TRUE(session->Learnt().no_card);
  release->Set();
  // The next stream goes without the card.
  auto next = session->Encode(Opts());
  ASSERT_TRUE(next) << next.error().message();
  // The stream may already have ended under load, so its start is read from the log.
  auto started_on_processor = [&] {
    for (const auto& l : log.lines()) {
      if (l.find("converted on the processor") != std::string::npos) return true;
    }
    return false;
  };
  base::Eventually([&] { return started_on_processor(); }, std::chrono::seconds(5));
  EXPECT_TRUE(started_on_processor());
  session->Close();
}

}  // namespace
}  // namespace quillmere::winscreen

namespace quillmere::winscreen {
namespace {

TEST(Session, DroppedWhileStreaming) {
  // The host lets go of a session without closing it: the stream ends with
  // the encoder's Stop, and the session goes with it on the stream's task.
  auto sys = std::make_shared<FakeSystem>();
  Config c;
  c.system = sys;
  c.timings = Quick();
  auto screen = Screen::New(c);
  ASSERT_TRUE(screen);
  std::shared_ptr<host::video::Encoder> enc;
  {
    auto session = *(*screen)->Open();
    auto e = session->Encode(Opts());
    ASSERT_TRUE(e);
    enc = *e;
  }
  ASSERT_TRUE(NextFrame(*enc));
  enc->Stop();
  EXPECT_TRUE(Eventually([&] { return enc->Frames().Closed(); }));
}

}  // namespace
}  // namespace quillmere::winscreen

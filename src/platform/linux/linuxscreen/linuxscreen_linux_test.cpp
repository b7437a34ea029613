// The real desktop: a headless session started by the test, a GTK window in
// it, and a phone that sees the window, types into it and clicks it; the
// clipboard both ways between the session's apps and this program.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/log_capture.h"
#include "core/base/temp_dir_testing.h"
#include "core/protocol/kinds.h"
#include "features/apps/shell.h"
#include "host/decoder_testing.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "host/screen/screen.h"
#include "platform/linux/desktop/clipboard.h"
#include "platform/linux/desktop/idle.h"
#include "platform/linux/desktop/session_testing.h"
#include "platform/linux/linuxscreen/linuxscreen.h"
#include "platform/linux/linuxscreen/window_testing.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libpipewire\nleak:libspa\n"; }

namespace quillmere::linuxscreen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::unique_ptr<desktop::Client> Window(const desktop::Desktop& d) {
  auto env = d.AppEnv();
  env.push_back("GDK_BACKEND=wayland");
  return std::make_unique<desktop::Client>(std::vector<std::string>{"/usr/bin/python3", QM_TESTDATA "/window.py"}, env);
}

// A host on the session's screen, listening on a free port; its phones send
// nothing while they wait on the window.
std::unique_ptr<host::Host> DeskHost(host::DataFolder& data, std::shared_ptr<host::screen::Screen> scr) {
  host::Config cfg;
  cfg.name = "Desk";
  cfg.threads = 2;
  cfg.waits.silence = 60s;
  auto h = host::Host::NewOn(data.store(), std::move(scr), cfg);
  if (!h->Listen("127.0.0.1:0")) return nullptr;
  return h;
}

TEST(LinuxScreen, APhoneSeesTheWindowTypesIntoItAndClicksIt) {
  QM_START_DESKTOP(desk, desktop::TestConfig(640, 480, 30));
  auto window = Window(*desk);
  ASSERT_FALSE(window->Await("ready", 20s).empty()) << "the test window did not show";

  // What the keymap cannot type goes through the session's clipboard.
  // A loaded machine's window may hear of the new owner late; the paste keys wait longer for it.
  desktop::Clipboard clip(desk, {.type_settle = 400ms});
  clip.Start();
  Config screen_cfg;
  screen_cfg.paste = [&clip](const std::string& text) { return clip.Type(text); };
  auto scr = New(desk, screen_cfg);
  ASSERT_TRUE(scr) << scr.error().message();
  host::DataFolder data;
  ASSERT_TRUE(data.OpenData("qm-linuxscreen"));
  auto h = DeskHost(data, *scr);
  ASSERT_TRUE(h) << "the host did not listen";
  auto phone = host::PairedPhone(data.store(), h->ListeningPort(), 41);
  ASSERT_TRUE(phone);
  // A phone that draws the pointer itself: its place and look come apart from the picture.
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","maxPixels":2088960,"localCursor":true})");

  // The window's colour fills the decoded picture. The pointer's place and
  // look may come before it: the cast tells them with its first pictures.
  host::PictureDecoder dec;
  bool place = false, look = false;
  ASSERT_TRUE(testing::WindowPictured(
      *phone, dec, 20s, [&] { EXPECT_EQ(dec.size(), (host::screen::Pixels{640, 480})); },
      [&](const wire::Opened& r) {
        place = place || r.kind == protocol::kCursor;
        look = look || r.kind == protocol::kCursorShape;
      }))
      << "the window never showed in the picture";

  // Typed by the session's own keymap, read at the first key, capitals and symbols with the keys held for them.
  phone->Send(protocol::kText, "Hello, World!");
  EXPECT_FALSE(window->Await("text Hello, World!").empty())
      << "typed text did not reach the window, which said: " << window->Said();
  auto km = desk->KeymapNow();
  ASSERT_TRUE(km) << "the session's keymap was not read";
  EXPECT_EQ(km->Find(U'A', 0), (desktop::Stroke{30, {desktop::kLeftShift}}));
  // Characters without keys are pasted in their place, in order with the keys around them.
  for (char32_t c : {U'ж', U'é', U'😀'}) {
    EXPECT_FALSE(km->Find(c, 0)) << "the keymap has U+" << std::hex << uint32_t(c);
  }
  base::Eventually([&] { return clip.Open(); }, std::chrono::seconds(5));
  ASSERT_TRUE(clip.Open());
  phone->Send(protocol::kText, " жé😀.");
  EXPECT_FALSE(window->Await("text Hello, World! жé😀.").empty()) << "pasted characters did not reach the window";
  // Keys and pasted characters sent one after another arrive in that order.
  for (const char* part : {" w", "ö", "rld ", "✓", " ok"}) phone->Send(protocol::kText, part);
  EXPECT_FALSE(window->Await("text Hello, World! жé😀. wörld ✓ ok").empty()) << "keys overtook a pasted character";

  testing::ClickAt(*phone, 0.5f, 0.25f);
  EXPECT_FALSE(window->Await("click 1").empty()) << "the click did not reach the window";

  // The pointer's place and look come from the stream's cursor metadata, once
  // the session shows the pointer the click made (a loaded machine takes its time).
  const auto more = base::Clock::now() + 10s;
  while (!(place && look) && base::Clock::now() < more) {
    auto r = phone->Next(std::chrono::duration_cast<base::Duration>(more - base::Clock::now()));
    if (!r) break;
    place = place || r->kind == protocol::kCursor;
    look = look || r->kind == protocol::kCursorShape;
    if (r->kind == protocol::kVideoFrame) {
      std::string ack(4, '\0');
      std::copy_n(r->payload().begin(), 4, ack.begin());
      phone->Send(protocol::kFrameAck, ack);
    }
  }
  EXPECT_TRUE(place) << "no pointer position";
  EXPECT_TRUE(look) << "no pointer shape";

  // The cast tells the look again only when it changes; a phone that comes
  // later, the pointer still, hears it all the same.
  phone.reset();
  auto later = host::PairedPhone(data.store(), h->ListeningPort(), 42);
  ASSERT_TRUE(later);
  later->Send(protocol::kClientInfo, R"({"name":"Later","maxPixels":2088960,"localCursor":true})");
  host::PictureDecoder later_dec;
  look = false;
  host::NextPicture(*later, later_dec, 10s, [&] { return look; },
                    [&](const wire::Opened& r) { look = look || r.kind == protocol::kCursorShape; });
  EXPECT_TRUE(look) << "the later phone heard no pointer shape";

  later.reset();
  h->Close();
  h.reset();
  window.reset();
}

// Reads records until a picture of the test window (magenta) decodes,
// acknowledging frames; whether one did in the time.
bool Pictured(host::Phone& phone, base::Duration within = 20s) {
  host::PictureDecoder dec;
  return testing::WindowPictured(phone, dec, within);
}

// The cast is paused between streams; each new stream starts it again and
// gets new pictures of a moving screen, never more than 1.5 times the
// screen's rate (its monitor runs at twice it).
TEST(LinuxScreen, AMovingScreenPausedBetweenStreamsStreamsAgain) {
  base::LogCapture log;
  QM_START_DESKTOP(desk, desktop::TestConfig(640, 480, 30));
  EXPECT_EQ(desk->MonitorHz(), 60);
  auto env = desk->AppEnv();
  env.push_back("GDK_BACKEND=wayland");
  desktop::Client busy({"/usr/bin/python3", QM_TESTDATA "/busy.py"}, env);
  auto scr = New(desk);
  ASSERT_TRUE(scr) << scr.error().message();
  auto s = (*scr)->Open();
  ASSERT_TRUE(s) << s.error().message();
  for (int round = 0; round < 2; ++round) {
    const uint64_t before = CountsOf(**s)->delivered;
    auto enc = (*s)->Encode(host::video::Options{});
    ASSERT_TRUE(enc) << enc.error().message();
    base::Context ctx = base::Context::Background().WithTimeout(30s);
    int frames = 0;
    while (!ctx.Done() && (frames < 3 || CountsOf(**s)->delivered < before + 3)) {
      if ((*enc)->Wait(ctx, 1s).kind == host::video::Encoder::Next::kFrame) ++frames;
    }
    EXPECT_GE(CountsOf(**s)->delivered, before + 3) << "round " << round << ": no new pictures";
    (*enc)->Stop();
  }
  EXPECT_TRUE(log.Has("linuxscreen: stream of 640×480 at 0/1 Hz (at most 45/1)"));
  (*s)->Close();
}

// A session made ahead of its first watcher leaves the desktop's idle time
// running and its lock as it was (it presses no key; its cast recorded one
// picture and paused), and is the one the first watcher gets, which pictures at once.
TEST(LinuxScreen, ASessionMadeAheadLeavesIdleTimeAndLockAlone) {
  QM_START_DESKTOP(desk, desktop::TestConfig(640, 480, 30));
  auto window = Window(*desk);
  ASSERT_FALSE(window->Await("ready", 20s).empty()) << "the test window did not show";
  const auto [idle_before, told] = desktop::IdleTime(*desk);
  ASSERT_TRUE(told);
  const auto lock_before = desktop::ScreenSaverActive(*desk);
  Config cfg;
  cfg.prepare = true;
  auto scr = New(desk, cfg);
  ASSERT_TRUE(scr) << scr.error().message();
  auto s = (*scr)->Open();  // the session made ahead, once it is made
  ASSERT_TRUE(s) << s.error().message();
  const auto [idle_after, told_after] = desktop::IdleTime(*desk);
  ASSERT_TRUE(told_after);
  EXPECT_GE(idle_after, idle_before) << "the desktop's idle time started again";
  EXPECT_EQ(desktop::ScreenSaverActive(*desk), lock_before);
  EXPECT_EQ(CountsOf(**s)->delivered, 1u) << "the cast made ahead records one picture and pauses";
  const auto asked = base::Clock::now();
  auto enc = (*s)->Encode(host::video::Options{});
  ASSERT_TRUE(enc) << enc.error().message();
  base::Context ctx = base::Context::Background().WithTimeout(20s);
  const auto first = (*enc)->Wait(ctx, 20s);
  ASSERT_EQ(first.kind, host::video::Encoder::Next::kFrame);
  EXPECT_GE(first.frame.at, asked) << "the picture recorded ahead is dated before its stream";
  (*enc)->Stop();
  (*s)->Close();
}

// The test window shown in the session and a host on the session's screen;
// the phones a test links are declared after it, so they go first.
struct WindowHost {
  std::unique_ptr<desktop::Client> window;
  host::DataFolder data;
  std::unique_ptr<host::Host> host;
  ~WindowHost() {
    if (host) host->Close();
  }

  // A phone paired with the host that has said its CLIENT_INFO; null when it did not link.
  std::unique_ptr<host::Phone> Phone(uint8_t seed, const std::string& info) {
    auto phone = host::PairedPhone(data.store(), host->ListeningPort(), seed);
    if (phone) phone->Send(protocol::kClientInfo, info);
    return phone;
  }
};

// Shows the window, then starts the host with its data in the folder `name`.
void Start(const std::shared_ptr<desktop::Desktop>& desk, const char* name, WindowHost& d) {
  d.window = Window(*desk);
  ASSERT_FALSE(d.window->Await("ready", 20s).empty()) << "the test window did not show";
  auto scr = New(desk);
  ASSERT_TRUE(scr) << scr.error().message();
  ASSERT_TRUE(d.data.OpenData(name));
  d.host = DeskHost(d.data, *scr);
  ASSERT_TRUE(d.host) << "the host did not listen";
}

TEST(LinuxScreen, EveryNewStreamOfAStillScreenGetsAPictureAtOnce) {
  QM_START_DESKTOP(desk, desktop::TestConfig(640, 480, 30));
  WindowHost d;
  ASSERT_NO_FATAL_FAILURE(Start(desk, "qm-linuxscreen-still", d));
  const std::string info = R"({"name":"Phone","maxPixels":2088960,"localCursor":true,"decoders":["h264","hevc"]})";
  auto phone = d.Phone(42, info);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(Pictured(*phone)) << "no first picture";
  // Nothing moves from here on: each picture below is made from the last one.
  phone->Send(protocol::kSettings, R"({"codec":"h264"})");
  EXPECT_TRUE(Pictured(*phone)) << "a codec change gave no picture";
  phone->Send(protocol::kKeyFrameRequest, "");
  auto key = phone->NextOf(protocol::kVideoFrame, 20s);
  EXPECT_TRUE(key) << "a key-frame request gave no picture";
  phone.reset();
  auto again = d.Phone(42, info);
  ASSERT_TRUE(again);
  EXPECT_TRUE(Pictured(*again)) << "a phone that linked again got no picture";
  auto other = d.Phone(43, info);
  ASSERT_TRUE(other);
  EXPECT_TRUE(Pictured(*other)) << "a phone that took over got no picture";
}

// A phone that links readies the encoder its stream will likely need; a
// stream that opens alike starts on it, one of another size opens its own,
// and both show the window.
TEST(LinuxScreen, ALinkingPhonesStreamTakesTheEncoderReadiedWhenAlike) {
  QM_START_DESKTOP(desk, desktop::TestConfig(640, 480, 30));
  auto window = Window(*desk);
  ASSERT_FALSE(window->Await("ready", 20s).empty()) << "the test window did not show";
  auto scr = New(desk);
  ASSERT_TRUE(scr) << scr.error().message();
  struct Case {
    int64_t max_pixels;
    host::screen::Pixels picture;
    bool taken;
  } cases[] = {{2088960, {640, 480}, true}, {76800, {320, 240}, false}};
  for (const Case& c : cases) {
    base::LogCapture log;
    host::DataFolder data;
    ASSERT_TRUE(data.OpenData("qm-linuxscreen-readied"));
    auto h = DeskHost(data, *scr);  // a host that has not streamed readies what it streams first
    ASSERT_TRUE(h) << "the host did not listen";
    auto phone = host::PairedPhone(data.store(), h->ListeningPort(), 45);
    ASSERT_TRUE(phone);
    phone->Send(protocol::kClientInfo, base::Sprintf(R"({"name":"Phone","maxPixels":%d,"localCursor":true})",
                                                     c.max_pixels));
    host::PictureDecoder dec;
    const auto [w, h2] = c.picture;
    EXPECT_TRUE(host::NextPicture(*phone, dec, 20s, [&, w = w, h2 = h2] {
      auto px = dec.Pixel(w / 2, h2 / 4);
      return dec.Pixel(w - 1, h2 - 1) && !dec.Pixel(w, 0) && px && (*px)[1] > 170 && (*px)[2] > 170;
    })) << c.max_pixels << ": no picture of the window at " << w << "x" << h2;
    EXPECT_EQ(log.Has("vscreen: the stream starts on the encoder readied for it"), c.taken) << c.max_pixels;
    phone.reset();
    h->Close();
  }
}

// Two monitors side by side, the test window filling the one that is not the
// primary: the shell's extension places its frame there, and the screen lists
// both monitors where the shell has them and shows the one holding it.
TEST(LinuxScreen, TheScreenListsTheShellsMonitorsAndShowsTheOneHoldingAWindow) {
  QM_START_DESKTOP(desk, testing::TwoMonitors());
  std::shared_ptr<apps::Shell> shell;
  apps::Windows listed;
  size_t side = 0;
  ASSERT_NO_FATAL_FAILURE(testing::SideMonitor(desk, 30s, shell, listed, side));
  if (IsSkipped()) return;

  auto env = desk->AppEnv();
  env.push_back("GDK_BACKEND=wayland");
  env.push_back("QM_WINDOW_MONITOR=" + std::to_string(side));
  desktop::Client window({"/usr/bin/python3", QM_TESTDATA "/window.py"}, env);
  ASSERT_FALSE(window.Await("ready", 20s).empty()) << "the test window did not show";
  std::optional<apps::Window> frame;
  ASSERT_TRUE(base::Eventually([&] {
    auto ws = shell->ListWindows();
    if (!ws || ws->windows.size() != 1) return false;
    frame = ws->windows[0];
    listed = std::move(*ws);
    return true;
  }, 20s));
  ASSERT_EQ(frame->monitor, static_cast<int64_t>(side)) << "the window is not on the side monitor";
  const apps::Monitor& on = listed.monitors[side];
  EXPECT_EQ((std::array<int64_t, 4>{frame->x, frame->y, frame->w, frame->h}),
            (std::array<int64_t, 4>{on.x, on.y, on.w, on.h}));

  auto scr = New(desk);
  ASSERT_TRUE(scr) << scr.error().message();
  auto* displays = host::screen::As<host::screen::Displays>(scr->get());
  ASSERT_NE(displays, nullptr);
  const host::screen::DisplayList list = displays->List();
  ASSERT_EQ(list.displays.size(), 2u);
  // The same rectangles as the shell's, whatever their order.
  auto rects = [](auto& all, auto rect) {
    std::vector<std::array<int64_t, 5>> out;
    for (const auto& one : all) out.push_back(rect(one));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(rects(list.displays,
                  [](const host::screen::Display& d) {
                    return std::array<int64_t, 5>{d.x, d.y, d.pixels_wide, d.pixels_high, d.main};
                  }),
            rects(listed.monitors, [](const apps::Monitor& m) {
              return std::array<int64_t, 5>{m.x, m.y, m.w, m.h, m.primary};
            }));
  const auto holding = host::screen::Holding(list.displays, int(frame->x), int(frame->y), int(frame->w), int(frame->h));
  ASSERT_TRUE(holding);
  ASSERT_NE(holding->id, list.shown) << "the primary monitor is recorded first";

  // Shown, it is the screen's size and the display the list shows; shown again, nothing changes.
  EXPECT_TRUE(displays->Show(holding->uuid, 0));
  EXPECT_EQ((*scr)->Size(), (host::screen::Pixels{holding->pixels_wide, holding->pixels_high}));
  EXPECT_EQ(displays->List().shown, holding->id);
  EXPECT_FALSE(displays->Show("", holding->id));
}

// The session's input sources, as the shell reads them from a settings file it watches.
void SetSources(const fs::path& config, const std::string& sources) {
  desktop::WriteSettings(config, "[org/gnome/desktop/input-sources]\nsources=" + sources + "\n");
}

// The pointer's looks a phone that draws the pointer hears, until one differs
// from `old` or the time passes; the last one heard (empty when none came).
base::Bytes LookOtherThan(host::Phone& phone, const base::Bytes& old, base::Duration within) {
  base::Bytes last;
  const auto until = base::Clock::now() + within;
  while (base::Clock::now() < until && (last.empty() || last == old)) {
    auto r = phone.Next(std::chrono::duration_cast<base::Duration>(until - base::Clock::now()));
    if (!r) break;
    if (r->kind == protocol::kCursorShape) last.assign(r->payload().begin(), r->payload().end());
    if (r->kind == protocol::kVideoFrame) {
      std::string ack(4, '\0');
      std::copy_n(r->payload().begin(), 4, ack.begin());
      phone.Send(protocol::kFrameAck, ack);
    }
  }
  return last;
}

// The compositor does not follow the pointer's look while nobody watches:
// a look changed then reaches the next watcher all the same.
TEST(LinuxScreen, ALookChangedWhileNobodyWatchedReachesTheNextWatcher) {
  QM_START_DESKTOP(desk, desktop::TestConfig(640, 480, 30));
  if (!desk->HasShell()) GTEST_SKIP() << "only the shell tells the look itself";
  WindowHost d;
  ASSERT_NO_FATAL_FAILURE(Start(desk, "qm-linuxscreen-looks", d));
  const std::string info = R"({"name":"Phone","maxPixels":2088960,"localCursor":true})";
  auto phone = d.Phone(45, info);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(Pictured(*phone)) << "no first picture";
  phone->Send(protocol::kMouseAbs, testing::PointerAt(0.5f, 0.25f));
  const base::Bytes first = LookOtherThan(*phone, {}, 10s);
  ASSERT_FALSE(first.empty()) << "no pointer shape over the window";
  phone.reset();

  d.window->Say("cursor text");
  ASSERT_FALSE(d.window->Await("cursor").empty());
  auto later = d.Phone(46, info);
  ASSERT_TRUE(later);
  const base::Bytes now = LookOtherThan(*later, first, 10s);
  EXPECT_FALSE(now.empty()) << "the later phone heard no pointer shape";
  EXPECT_NE(now, first) << "the later phone heard the look from before nobody watched";
}

TEST(LinuxScreen, KeysFollowTheSessionsLayoutSwitches) {
  const base::TempDir temp("qm-layouts");
  const fs::path config = temp.path();
  SetSources(config, "[('xkb', 'us')]");
  auto dcfg = desktop::TestConfig(640, 480, 30);
  dcfg.env = desktop::TestEnv(config);
  QM_START_DESKTOP(desk, dcfg);
  if (!desk->HasShell()) GTEST_SKIP() << "only the shell switches layouts";
  WindowHost d;
  ASSERT_NO_FATAL_FAILURE(Start(desk, "qm-linuxscreen-layouts", d));
  auto& window = d.window;
  auto phone = d.Phone(44, R"({"name":"Phone","maxPixels":2088960})");
  ASSERT_TRUE(phone);
  ASSERT_TRUE(Pictured(*phone)) << "no first picture";
  ASSERT_TRUE(testing::Typable(*window)) << "the window has no keyboard";
  // The first key reads the keymap and starts following the shell.
  std::string typed = "zy";
  phone->Send(protocol::kText, typed);
  ASSERT_FALSE(window->Await("text " + typed).empty())
      << "the first keys did not reach the window, which said: " << window->Said();
  ASSERT_TRUE(desk->KeymapNow()) << "the session's keymap was not read";

  // The key that types z now: KEY_Z on a US layout, KEY_Y on a German one.
  auto z_key = [&] {
    auto km = desk->KeymapNow();
    auto stroke = km ? km->Find(U'z', desk->LayoutNow()) : std::nullopt;
    return stroke ? stroke->key : 0u;
  };
  constexpr uint32_t kKeyY = 21, kKeyZ = 44;
  // The shell adds the language's own layout as a last group of every keymap.
  auto german = [&] {
    auto km = desk->KeymapNow();
    return km && std::ranges::find(km->names, "German") != km->names.end();
  };
  struct Step {
    const char* sources;
    bool german;
    size_t layout;
    uint32_t z;
  } steps[] = {
      {"[('xkb', 'us')]", false, 0, kKeyZ},
      {"[('xkb', 'de')]", true, 0, kKeyY},                // another keymap
      {"[('xkb', 'us'), ('xkb', 'de')]", true, 0, kKeyZ},  // both in one keymap, the first in use
      {"[('xkb', 'de'), ('xkb', 'us')]", true, 1, kKeyZ},  // US stays in use: the second group now
  };
  for (const Step& step : steps) {
    SetSources(config, step.sources);
    EXPECT_TRUE(base::Eventually(
        [&] { return german() == step.german && desk->LayoutNow() == step.layout && z_key() == step.z; }, 20s))
        << step.sources << ": German " << german() << ", layout " << desk->LayoutNow() << ", z " << z_key();
    typed += " zy";
    phone->Send(protocol::kText, " zy");
    EXPECT_FALSE(window->Await("text " + typed).empty())
        << step.sources << ": the window did not get " << typed << " but said: " << window->Said();
  }
}

// The copies the clipboard reports from the session's apps.
class Copies {
 public:
  void Heard(const std::string& text) {
    std::lock_guard lock(mu_);
    copied_.push_back(text);
    cv_.notify_all();
  }
  // The first copy heard, waiting for it at most `within`.
  std::optional<std::string> First(base::Duration within) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, within, [&] { return !copied_.empty(); })) return std::nullopt;
    return copied_[0];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> copied_;
};

TEST(LinuxClipboard, TextMovesBothWaysBetweenTheSessionAndThisProgram) {
  QM_START_DESKTOP(desk, desktop::TestConfig());
  auto window = Window(*desk);
  ASSERT_FALSE(window->Await("ready", 20s).empty());

  Copies copies;
  desktop::Clipboard clip(desk, {.settle = 100ms});
  clip.on_copy = [&](const std::string& t) { copies.Heard(t); };
  EXPECT_EQ(clip.Set("x").error().message(), "no clipboard session");
  clip.Start();
  base::Eventually([&] { return clip.Open(); }, std::chrono::seconds(5));
  ASSERT_TRUE(clip.Open());

  ASSERT_TRUE(clip.Set("from the phone"));
  EXPECT_EQ(clip.State(), std::make_pair(std::string("from the phone"), true));
  EXPECT_EQ(testing::PastedInto(*window, "from the phone"), "clipboard from the phone");

  // A Wayland app may set the clipboard only after input of its own: a key first.
  ASSERT_TRUE(clip.Return());
  window->Say("copy line one\\r\\nline two");
  const auto copied = copies.First(10s);
  ASSERT_TRUE(copied) << "the copy was not reported";
  EXPECT_EQ(*copied, "line one\nline two");
  EXPECT_EQ(clip.State().second, false);
}

// An app that takes a paste of this program's text and stops reading it half
// way: the compositor drops that paste when another app copies, and this
// program goes on (the broken pipe ends only the paste) and hears the copy.
TEST(LinuxClipboard, AStalledPasteEndsAloneAndTheNextCopyIsHeard) {
  QM_START_DESKTOP(desk, desktop::TestConfig());
  auto env = desk->AppEnv();
  env.push_back("GDK_BACKEND=wayland");
  desktop::Client paster({"/usr/bin/python3", QM_TESTDATA "/paster.py"}, env);
  ASSERT_FALSE(paster.Await("ready", 20s).empty());

  Copies copies;
  desktop::Clipboard clip(desk, {.settle = 100ms});
  clip.on_copy = [&](const std::string& t) { copies.Heard(t); };
  clip.Start();
  base::Eventually([&] { return clip.Open(); }, std::chrono::seconds(5));
  ASSERT_TRUE(clip.Open());
  // Far more than the pipes between here and the app hold.
  ASSERT_TRUE(clip.Set(std::string(8 << 20, 'p')));
  std::string holding;
  for (int i = 0; i < 50 && holding.empty(); ++i) {
    paster.Say("take");
    holding = paster.Await("holding", 200ms);
  }
  ASSERT_EQ(holding, "holding");

  auto window = Window(*desk);
  ASSERT_FALSE(window->Await("ready", 20s).empty());
  ASSERT_TRUE(clip.Return());  // the window may set the clipboard after input of its own
  window->Say("copy while the paste hangs");
  const auto copied = copies.First(10s);
  ASSERT_TRUE(copied) << "the copy was not reported";
  EXPECT_EQ(*copied, "while the paste hangs");
  paster.Say("let go");
}

// The bus daemon dies under an open screen session and clipboard: both end,
// say so, and the process goes on.
TEST(LinuxScreen, TheScreenAndTheClipboardOutliveTheirBus) {
  base::LogCapture log;
  QM_START_DESKTOP(desk, desktop::TestConfig());
  desktop::Clipboard clip(desk, {.first_wait = 1h});  // no new session while the test looks
  clip.Start();
  base::Eventually([&] { return clip.Open(); }, std::chrono::seconds(5));
  ASSERT_TRUE(clip.Open());
  auto scr = New(desk);
  ASSERT_TRUE(scr) << scr.error().message();
  auto session = (*scr)->Open();
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE((*session)->Alive());

  const pid_t daemon = desktop::BusDaemon(*desk);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  EXPECT_TRUE(log.WaitFor("linuxscreen: the session bus closed: "));
  EXPECT_TRUE(log.WaitFor("clipboard: the session ended; opening it again"));
  EXPECT_FALSE(clip.Open());
  EXPECT_EQ(clip.Set("x").error().message(), "no clipboard session");
  EXPECT_FALSE((*session)->Alive());
  EXPECT_EQ((*session)->Encode({}).error().message(), "the desktop's screen session is closed");
  EXPECT_TRUE(log.Has("clipboard: the session bus closed: ")) << ::testing::PrintToString(log.lines());
  (*session)->Close();
  clip.Stop();
}

// A session made ahead whose cast never gives a stream stops waiting for it
// as soon as the desktop stops or its bus ends, not when the wait runs out.
TEST(LinuxScreen, TheWaitForAStreamEndsWithTheDesktopOrItsBus) {
  for (const bool bus_ends : {false, true}) {
    SCOPED_TRACE(bus_ends ? "the bus ends" : "the desktop stops");
    desktop::Config cfg = desktop::TestConfig();
    cfg.shell = "qm-no-such-shell";
    cfg.mutter = QM_TESTDATA "/silent_cast.py";
    QM_START_DESKTOP(desk, cfg);
    const fs::path said = desk->RuntimeDir() / "silent_cast.py.log";
    Config screen_cfg;
    screen_cfg.stream_wait = 30s;
    screen_cfg.prepare = true;
    auto scr = New(desk, screen_cfg);
    ASSERT_TRUE(scr) << scr.error().message();
    ASSERT_TRUE(base::Eventually([&] { return base::ReadFile(said).value_or("").find("started") != std::string::npos; },
                                 20s));
    const auto from = base::Clock::now();
    if (bus_ends) {
      base::LogCapture log;
      ASSERT_EQ(::kill(desktop::BusDaemon(*desk), SIGKILL), 0);
      EXPECT_TRUE(base::Eventually([&] { return log.Has("linuxscreen: the session made ahead: "); }, 5s));
    } else {
      desk->Stop();
      (*scr).reset();  // and nothing of the screen is left waiting
    }
    EXPECT_LT(base::Clock::now() - from, 1s);
  }
}

}  // namespace
}  // namespace quillmere::linuxscreen

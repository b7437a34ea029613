// The Windows forms under what this Windows (or wine on an X server) offers:
// the displays, the GDI grabber against what was drawn, the pointer's
// pictures, and a stream on the GDI branch with the substitute encoder.
// What the system lacks (Desktop Duplication, Media Foundation's encoders
// under wine) skips itself with the reason.

#include <windows.h>

#include <gtest/gtest.h>

#include "core/base/log_capture.h"
#include "core/base/wine.h"
#include "platform/windows/winscreen/fake_system.h"
#include "platform/windows/winscreen/gdi.h"
#include "platform/windows/winscreen/mf_windows.h"
#include "platform/windows/winscreen/winscreen.h"

namespace quillmere::winscreen {
namespace {

using namespace std::chrono_literals;

std::vector<Monitor> DisplaysOrSkip() {
  std::vector<Monitor> ms = Monitors();
  return ms;
}

#define SKIP_WITHOUT_DISPLAYS(ms) \
  if ((ms).empty()) GTEST_SKIP() << "no display is attached (wine without an X server?)"

// A top-most window painted with a known picture at the display's corner.
class Painted {
 public:
  Painted(int x, int y, int w, int h) : w_(w), h_(h), pixels_(Pattern(w, h, 5)) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"quillmere-winscreen-test";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, x, y, w, h,
                            nullptr, nullptr, wc.hInstance, nullptr);
    Paint();
  }
  ~Painted() {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }
  bool ok() const { return hwnd_ != nullptr; }
  void Paint() {
    Pump();
    HDC dc = GetDC(hwnd_);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w_;
    info.bmiHeader.biHeight = -h_;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(dc, 0, 0, w_, h_, 0, 0, 0, h_, pixels_.data(), &info, DIB_RGB_COLORS);
    GdiFlush();
    ReleaseDC(hwnd_, dc);
    Pump();
  }
  void Pump() {
    MSG msg;
    for (int i = 0; i < 20; ++i) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      Sleep(5);
    }
  }
  const base::Bytes& pixels() const { return pixels_; }

 private:
  int w_, h_;
  base::Bytes pixels_;
  HWND hwnd_ = nullptr;
};

TEST(WindowsDisplays, AreListed) {
  auto ms = DisplaysOrSkip();
  SKIP_WITHOUT_DISPLAYS(ms);
  int primary = 0;
  for (const Monitor& m : ms) {
    EXPECT_GE(m.w, 16);
    EXPECT_GE(m.h, 16);
    EXPECT_GT(m.dpi, 0);
    EXPECT_EQ(m.device.rfind("\\\\.\\", 0), 0u) << m.device;
    primary += m.primary;
  }
  EXPECT_EQ(primary, 1);
  const auto list = Listed(ms);
  EXPECT_EQ(list.size(), ms.size());
}

TEST(WindowsGdi, CapturesWhatWasDrawn) {
  auto ms = DisplaysOrSkip();
  SKIP_WITHOUT_DISPLAYS(ms);
  const Monitor m = *Pick(ms, "", 0);
  const int w = 64, h = 48;
  Painted painted(m.x, m.y, w, h);
  ASSERT_TRUE(painted.ok());
  auto grabber = NewGdiGrabber(m.x, m.y, w, h);
  ASSERT_TRUE(grabber) << grabber.error().message();
  auto first = (*grabber)->Next(0ms);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);  // the first copy is always new
  auto px = (*grabber)->GetPixels();
  ASSERT_TRUE(px);
  int differ = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        differ += px->data[size_t(y) * px->stride + x * 4 + c] != painted.pixels()[(size_t(y) * w + x) * 4 + c];
      }
    }
  }
  EXPECT_EQ(differ, 0) << "the grabbed picture is not the one drawn";
  // Unchanged: no picture on the next look; after Afresh it counts once more.
  std::this_thread::sleep_for(200ms);
  auto again = (*grabber)->Next(0ms);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  (*grabber)->Afresh();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(*(*grabber)->Next(0ms));
  (*grabber)->Close();
}

TEST(WindowsPointer, ShapesOfTheSystemCursors) {
  auto reader = NewCursorReader();
  for (int id : {32512, 32513, 32649}) {  // arrow, text beam, hand
    HCURSOR c = LoadCursorW(nullptr, MAKEINTRESOURCEW(id));
    ASSERT_NE(c, nullptr);
    CursorPicture p = reader->Read(reinterpret_cast<uintptr_t>(c));
    ASSERT_TRUE(p.picture) << "no picture of a system cursor";
    EXPECT_GT(p.picture->w, 0);
    EXPECT_GT(p.picture->h, 0);
    EXPECT_GE(p.hot_x, 0);
    EXPECT_LT(p.hot_x, p.picture->w);
    int opaque = 0;
    for (size_t i = 3; i < p.picture->rgba.size(); i += 4) opaque += p.picture->rgba[i] != 0;
    EXPECT_GT(opaque, 0);
    EXPECT_FALSE(PointerPNG(*p.picture).empty());
  }
  EXPECT_TRUE(reader->Info());
}

// The real system with the substitute encoder and GDI.
class GdiWithStandIn final : public System {
 public:
  std::shared_ptr<System> real = WindowsSystem();
  testing::FakeMedia media;
  std::vector<Monitor> Monitors() override { return real->Monitors(); }
  void SeeRealPixels() override { real->SeeRealPixels(); }
  std::shared_ptr<CursorReader> Cursor() override { return real->Cursor(); }
  std::string DeskWait() override { return real->DeskWait(); }
  std::unique_ptr<Follower> NewFollower() override { return real->NewFollower(); }
  std::function<void()> InitCom() override { return real->InitCom(); }
  Media& MediaFoundation() override { return media; }
  base::Result<std::unique_ptr<Graphics>> OpenGraphics(const std::string& d) override { return real->OpenGraphics(d); }
  base::Result<std::unique_ptr<Source>> NewDuplication(Graphics& g, int w, int h) override {
    return real->NewDuplication(g, w, h);
  }
  base::Result<std::unique_ptr<Source>> NewGrabber(int x, int y, int w, int h) override {
    return real->NewGrabber(x, y, w, h);
  }
  base::Result<std::unique_ptr<Converter>> NewConverter(Graphics& g, int sw, int sh, int w, int h, int fps) override {
    return real->NewConverter(g, sw, sh, w, h, fps);
  }
  std::string Env(std::string_view name) override { return name == "QM_WIN_CAPTURE" ? "gdi" : real->Env(name); }
};

TEST(WindowsStream, GdiBranchWithTheSubstituteEncoder) {
  auto ms = DisplaysOrSkip();
  SKIP_WITHOUT_DISPLAYS(ms);
  auto sys = std::make_shared<GdiWithStandIn>();
  Config c;
  c.system = sys;
  auto screen = Screen::New(c);
  ASSERT_TRUE(screen) << screen.error().message();
  auto session = std::static_pointer_cast<Session>(*(*screen)->Open());
  base::LogCapture log;
  host::video::Options o;
  o.bitrate_kbps = 4000;
  o.fps = 60;
  auto enc = session->Encode(o);
  ASSERT_TRUE(enc) << enc.error().message();
  auto first = (*enc)->Wait(base::Context::Background(), 5s);
  ASSERT_EQ(first.kind, host::video::Encoder::Next::kFrame);
  EXPECT_TRUE(first.frame.key);
  EXPECT_NE(session->How().find("GDI, Microsoft's H.264 encoder (software), converted on the processor"),
            std::string::npos)
      << session->How();
  EXPECT_TRUE(log.Has("winscreen: Desktop Duplication isn't to be had here (GDI pictures the display instead): "
                      "QM_WIN_CAPTURE=gdi"));
  // A change on the display gives a new picture.
  const Monitor m = (*screen)->Shown();
  while ((*enc)->Wait(base::Context::Background(), 600ms).kind == host::video::Encoder::Next::kFrame) {
  }
  Painted painted(m.x, m.y, 32, 32);
  auto next = (*enc)->Wait(base::Context::Background(), 3s);
  EXPECT_EQ(next.kind, host::video::Encoder::Next::kFrame);
  session->Close();
  EXPECT_TRUE((*enc)->Frames().Closed());
}

TEST(WindowsScreen, TheHostsWayReachesTheEncoder) {
  auto ms = DisplaysOrSkip();
  SKIP_WITHOUT_DISPLAYS(ms);
  auto screen = NewWindows();
  ASSERT_TRUE(screen) << screen.error().message();
  auto session = (*screen)->Open();
  ASSERT_TRUE(session);
  base::LogCapture log;
  host::video::Options o;
  o.bitrate_kbps = 8000;
  o.fps = 60;
  auto enc = (*session)->Encode(o);
  if (enc) {
    auto f = (*enc)->Wait(base::Context::Background(), 5s);
    EXPECT_EQ(f.kind, host::video::Encoder::Next::kFrame);
    (*session)->Close();
    return;
  }
  // Where the encoders are missing (wine), the failure is the encoder's own and the ladder's steps are logged.
  EXPECT_TRUE(log.Has("winscreen: picture: no_start: ")) << enc.error().message();
  if (base::UnderWine()) {
    EXPECT_TRUE(enc.error().Is(ErrNoVideo()) || enc.error().message().rfind("the H.264 encoder: ", 0) == 0)
        << enc.error().message();
    GTEST_SKIP() << "wine has no H.264 encoder: " << enc.error().message();
  }
  FAIL() << enc.error().message();
}

TEST(WindowsMedia, Encoders) {
  auto& media = WindowsMediaFoundation();
  auto uncom = WindowsSystem()->InitCom();
  auto stop = media.Start();
  if (!stop) {
    if (uncom) uncom();
    GTEST_SKIP() << "Media Foundation doesn't start here: " << stop.error().message();
  }
  auto found = media.Find(false, false);
  auto soft = VideoEncoder::NewSoftware(media, EncoderSpec{64, 64, 30, 1000, 30, false});
  if (!soft) {
    (*stop)();
    if (uncom) uncom();
    GTEST_SKIP() << "no software H.264 encoder here (" << found.size() << " listed): " << soft.error().message();
  }
  base::Bytes pic(64 * 64 * 3 / 2, 128);
  Encoded out = (*soft)->Encode(pic, true);
  EXPECT_FALSE(out.error);
  (*soft)->Close();
  (*stop)();
  if (uncom) uncom();
}

TEST(WindowsDuplication, OpensWhereTheSystemHasIt) {
  auto ms = DisplaysOrSkip();
  SKIP_WITHOUT_DISPLAYS(ms);
  const Monitor m = *Pick(ms, "", 0);
  auto g = OpenDxgiGraphics(m.device);
  if (!g) GTEST_SKIP() << "no graphics card for the display: " << g.error().message();
  auto d = NewDxgiDuplication(**g, m.w & ~1, m.h & ~1);
  if (!d) {
    (*g)->Close();
    GTEST_SKIP() << "Desktop Duplication isn't to be had here: " << d.error().message();
  }
  auto next = (*d)->Next(500ms);
  EXPECT_TRUE(next || next.error().Is(ErrLost()));
  (*d)->Close();
  (*g)->Close();
}

}  // namespace
}  // namespace quillmere::winscreen

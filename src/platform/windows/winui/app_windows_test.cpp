// The tray application under wine on a private X server: the window made
// from a fake model, its texts from the State, and a screenshot of the
// screen that a Linux-side check decodes as the pairing link's QR code.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "core/base/png.h"
#include "platform/windows/winui/app.h"
#include "platform/windows/winui/dialogs.h"

namespace quillmere::winui {
namespace {

// The model's state, changed by the test and read by the window thread.
struct FakeHost {
  std::mutex mu;
  State state;
  int new_codes = 0;
  std::vector<bool> paused;

  Model MakeModel() {
    Model m;
    m.name = "studio";
    m.version = "1.108.0";
    m.build = "145";
    m.state = [this] {
      std::lock_guard lock(mu);
      return state;
    };
    m.new_code = [this] {
      std::lock_guard lock(mu);
      ++new_codes;
      state.pairing_open = true;
      state.code = "ABCD-EFGH";
      state.link = "pemberlock://pair?code=ABCD-EFGH&id=0123456789abcdef0123456789abcdef";
    };
    m.set_paused = [this](bool on) {
      std::lock_guard lock(mu);
      paused.push_back(on);
      state.paused = on;
    };
    return m;
  }
};

std::set<std::string> Texts(HWND h) {
  std::set<std::string> out;
  EnumChildWindows(
      h,
      [](HWND c, LPARAM p) -> BOOL {
        reinterpret_cast<std::set<std::string>*>(p)->insert(GetText(c));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

HWND ChildWithText(HWND h, const std::string& text) {
  struct Find {
    std::string text;
    HWND found = nullptr;
  } find{text};
  EnumChildWindows(
      h,
      [](HWND c, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Find*>(p);
        if (GetText(c) == f->text) f->found = c;
        return f->found == nullptr;
      },
      reinterpret_cast<LPARAM>(&find));
  return find.found;
}

// The whole screen as a PNG.
std::string Screenshot() {
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  std::vector<uint8_t> bgra(size_t(w) * size_t(h) * 4);
  GetDIBits(mem, bmp, 0, UINT(h), bgra.data(), &bi, DIB_RGB_COLORS);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  for (size_t i = 0; i < bgra.size(); i += 4) {
    std::swap(bgra[i], bgra[i + 2]);
    bgra[i + 3] = 255;
  }
  auto png = base::EncodePng(uint32_t(w), uint32_t(h), base::PngPixels::kRgba, bgra, true);
  return png ? std::string(png->begin(), png->end()) : "";
}

TEST(TrayApp, TheWindowFollowsTheModel) {
  FakeHost host;
  auto app = App::Start(nullptr, host.MakeModel());
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_TRUE(App::ShowRunning());  // what a second start finds
  (*app)->Show();
  (*app)->Sync();
  HWND h = (*app)->hwnd();
  EXPECT_TRUE(IsWindowVisible(h));
  auto texts = Texts(h);
  EXPECT_TRUE(texts.contains("studio is ready. Pair your phone with the code below."));
  EXPECT_TRUE(texts.contains("Show a code"));
  EXPECT_TRUE(texts.contains("Version 1.108.0 (build 145)"));
  EXPECT_FALSE(texts.contains("ABCD-EFGH"));

  // The new-code button opens pairing; the refresh after it shows the code.
  HWND button = ChildWithText(h, "Show a code");
  ASSERT_NE(button, nullptr);
  SendMessageW(h, WM_COMMAND, MAKEWPARAM(kIdNewCode, 0), LPARAM(button));
  texts = Texts(h);
  EXPECT_EQ(host.new_codes, 1);
  EXPECT_TRUE(texts.contains("ABCD-EFGH"));
  EXPECT_TRUE(texts.contains("New code"));

  SendMessageW(h, WM_COMMAND, MAKEWPARAM(kIdPause, 0), 0);
  EXPECT_EQ(host.paused, std::vector<bool>{true});
  texts = Texts(h);
  EXPECT_TRUE(texts.contains("Resume"));
  EXPECT_TRUE(texts.contains("studio is paused: phones can't link until you resume."));

  // Closing hides the window; the program runs on.
  SendMessageW(h, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(h));
  (*app)->Notify("Photo from Pixel", std::string(300, 'x'), "");
  (*app)->Sync();
  (*app)->Close();
  EXPECT_FALSE(App::ShowRunning());
}

// A restarted Explorer forgets every tray icon and tells each top window;
// the icon must come back without the program starting again.
TEST(TrayApp, TheIconComesBackWhenTheTaskbarStartsAgain) {
  FakeHost host;
  auto app = App::Start(nullptr, host.MakeModel());
  ASSERT_TRUE(app) << app.error().message();
  (*app)->Sync();
  HWND h = (*app)->hwnd();
  NOTIFYICONDATAW n{};
  n.cbSize = sizeof n;
  n.hWnd = h;
  n.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &n));
  n.uFlags = NIF_TIP;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &n));  // gone, as after Explorer's restart
  SendMessageW(h, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &n));
  (*app)->Close();
}

// Writes the screen with the window and its QR code where QM_SCREENSHOT says.
TEST(TrayApp, ScreenshotOfTheQrCode) {
  const wchar_t* out = _wgetenv(L"QM_SCREENSHOT");
  if (out == nullptr) GTEST_SKIP() << "QM_SCREENSHOT names no file: the screenshot's check isn't run";
  FakeHost host;
  host.MakeModel().new_code();
  auto app = App::Start(nullptr, host.MakeModel());
  ASSERT_TRUE(app) << app.error().message();
  (*app)->Show();
  (*app)->Sync();
  RedrawWindow((*app)->hwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  (*app)->Sync();
  GdiFlush();
  const std::string png = Screenshot();
  ASSERT_FALSE(png.empty());
  std::ofstream(std::filesystem::path(out), std::ios::binary) << png;
  (*app)->Close();
}

TEST(Dialogs, ProgressWindowComesAndGoes) {
  auto close = Progress("Installing Quillmere\u2026");
  HWND h = FindWindowW(L"QuillmereProgress", nullptr);
  ASSERT_NE(h, nullptr);
  RECT r{};
  GetClientRect(h, &r);
  EXPECT_EQ(r.right - r.left, 380 * int(SystemDpi()) / 96);
  EXPECT_EQ(r.bottom - r.top, 112 * int(SystemDpi()) / 96);
  close();
  close();  // again: nothing
  EXPECT_EQ(FindWindowW(L"QuillmereProgress", nullptr), nullptr);
}

TEST(Dialogs, IconsAtEverySize) {
  for (int size : {16, 20, 32, 48, 256}) {
    HICON icon = Icon(size);
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bm{};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, size);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

}  // namespace
}  // namespace quillmere::winui

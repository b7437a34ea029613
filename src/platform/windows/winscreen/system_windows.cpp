// The Windows facilities of the screen: displays, DPI awareness, the process
// account, the pointer, the input desktop, COM, Media Foundation, Desktop
// Duplication and GDI.

#include <windows.h>

#include <wtsapi32.h>

#include <cstdlib>

#include "core/base/format.h"
#include "platform/windows/winscreen/gdi.h"
#include "platform/windows/winscreen/mf_windows.h"
#include "platform/windows/winscreen/probe.h"
#include "platform/windows/winscreen/system.h"
#include "platform/windows/winscreen/winscreen.h"

namespace quillmere::winscreen {
namespace {

std::string DesktopName(HDESK desk) {
  if (desk == nullptr) return "";
  WCHAR name[256] = {};
  DWORD need = 0;
  if (!GetUserObjectInformationW(desk, UOI_NAME, name, sizeof name - sizeof(WCHAR), &need)) return "";
  return Utf16At({reinterpret_cast<const uint8_t*>(name), sizeof name}, 0, 255);
}

// Whether this process's Windows session is locked; nothing when it can't be asked.
// WTSSessionInfoEx (25) answers WTSINFOEXW: Level, then (8-aligned) the
// level-1 record whose SessionFlags (0 locked, 1 unlocked) is its third field.
std::optional<bool> ThisSessionLocked() {
  LPWSTR info = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, static_cast<WTS_INFO_CLASS>(25),
                                   &info, &bytes) ||
      info == nullptr) {
    return std::nullopt;
  }
  std::optional<bool> locked;
  const auto* raw = reinterpret_cast<const uint8_t*>(info);
  if (bytes >= 20 && *reinterpret_cast<const DWORD*>(raw) == 1) {
    const LONG flags = *reinterpret_cast<const LONG*>(raw + 16);
    if (flags == 0 || flags == 1) locked = flags == 0;
  }
  WTSFreeMemory(info);
  return locked;
}

class DesktopFollower final : public Follower {
 public:
  DesktopFollower() : own_(GetThreadDesktop(GetCurrentThreadId())) {}
  ~DesktopFollower() override { Close(); }

  std::optional<std::string> Follow() override {
    HDESK desk = OpenInputDesktop(0, FALSE, GENERIC_ALL);
    if (desk == nullptr) return std::nullopt;
    const std::string name = DesktopName(desk);
    if (name.empty() || name == bound_) {
      CloseDesktop(desk);
      return std::nullopt;
    }
    if (!SetThreadDesktop(desk)) {
      CloseDesktop(desk);
      return std::nullopt;
    }
    if (current_ != nullptr) CloseDesktop(current_);
    current_ = desk;
    const bool first = bound_.empty();
    bound_ = name;
    if (first && name == "Default") return std::nullopt;
    return name;
  }

  void Close() override {
    if (current_ == nullptr) return;
    if (own_ != nullptr) SetThreadDesktop(own_);
    CloseDesktop(current_);
    current_ = nullptr;
  }

 private:
  HDESK own_;
  HDESK current_ = nullptr;
  std::string bound_;
};

// The picture test's pattern, drawn straight onto the screen's device context.
class ScreenPainter final : public Painter {
 public:
  ScreenPainter(HDC dc, int x, int y, int w, int h) : dc_(dc), x_(x), y_(y), w_(w), h_(h), px_(size_t(w) * h * 4) {}
  ~ScreenPainter() override { Close(); }
  void Paint(int i) override {
    if (dc_ == nullptr) return;
    PatternInto(px_.data(), w_, h_, w_ * 4, i);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w_;
    info.bmiHeader.biHeight = -h_;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(dc_, x_, y_, static_cast<DWORD>(w_), static_cast<DWORD>(h_), 0, 0, 0, static_cast<UINT>(h_),
                      px_.data(), &info, DIB_RGB_COLORS);
    GdiFlush();
  }
  void Close() override {
    if (dc_ == nullptr) return;
    ReleaseDC(nullptr, dc_);
    dc_ = nullptr;
    RedrawWindow(nullptr, nullptr, nullptr, 0x185);
  }

 private:
  HDC dc_;
  int x_, y_, w_, h_;
  base::Bytes px_;
};

class WindowsSystemImpl final : public System {
 public:
  base::Result<std::unique_ptr<Painter>> NewPainter(int x, int y, int w, int h) override {
    HDC dc = GetDC(nullptr);
    if (dc == nullptr) return base::Fail("no desktop to draw on");
    return std::unique_ptr<Painter>(std::make_unique<ScreenPainter>(dc, x, y, w, h));
  }
  int OsBuild() override {
    using Fn = LONG(WINAPI*)(OSVERSIONINFOW*);
    auto rtl = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (rtl == nullptr || rtl(&info) != 0) return 0;
    return static_cast<int>(info.dwBuildNumber);
  }
  int Processors() override {
    SYSTEM_INFO si{};
    GetNativeSystemInfo(&si);
    return static_cast<int>(si.dwNumberOfProcessors);
  }

  std::vector<Monitor> Monitors() override { return winscreen::Monitors(); }

  void SeeRealPixels() override {
    using Fn = BOOL(WINAPI*)(HANDLE);
    auto set = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
    if (set != nullptr) set(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));
  }

  bool IsSystem() override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(TOKEN_USER) BYTE buf[256] = {};
    DWORD need = 0;
    bool system = false;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &need)) {
      system = IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, WinLocalSystemSid) != FALSE;
    }
    CloseHandle(token);
    return system;
  }

  std::shared_ptr<CursorReader> Cursor() override { return NewCursorReader(); }

  std::string DeskWait() override {
    if (ThisSessionLocked().value_or(false)) return "locked";
    HDESK input = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (input == nullptr) return GetLastError() == ERROR_ACCESS_DENIED ? "secure_desktop" : "";
    const std::string name = DesktopName(input);
    const std::string thread = DesktopName(GetThreadDesktop(GetCurrentThreadId()));
    CloseDesktop(input);
    if (!thread.empty()) return name != thread ? "secure_desktop" : "";
    return name != "Default" ? "secure_desktop" : "";
  }

  std::unique_ptr<Follower> NewFollower() override { return std::make_unique<DesktopFollower>(); }
  std::shared_ptr<InputDesk> Desk() override { return desk_; }
  std::chrono::steady_clock::time_point LastInput() override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(desk_->last.load()));
  }

  std::function<void()> InitCom() override {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return {};
    return [] { CoUninitialize(); };
  }

  Media& MediaFoundation() override { return WindowsMediaFoundation(); }
  base::Result<std::unique_ptr<Graphics>> OpenGraphics(const std::string& device) override {
    return OpenDxgiGraphics(device);
  }
  base::Result<std::unique_ptr<Source>> NewDuplication(Graphics& g, int w, int h) override {
    return NewDxgiDuplication(g, w, h);
  }
  base::Result<std::unique_ptr<Source>> NewGrabber(int x, int y, int w, int h) override {
    return NewGdiGrabber(x, y, w, h);
  }
  base::Result<std::unique_ptr<Converter>> NewConverter(Graphics& g, int sw, int sh, int w, int h, int fps) override {
    return NewVideoConverter(g, sw, sh, w, h, fps);
  }
  std::string Env(std::string_view name) override {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? "" : v;
  }

 private:
  std::shared_ptr<InputDesk> desk_ = NewWindowsDesk();
};

}  // namespace

std::shared_ptr<System> WindowsSystem() { return std::make_shared<WindowsSystemImpl>(); }

base::Result<std::shared_ptr<host::screen::Screen>> NewWindows() {
  Config c;
  c.system = WindowsSystem();
  auto s = Screen::New(std::move(c));
  if (!s) return base::Fail(s.error());
  return std::shared_ptr<host::screen::Screen>(*s);
}

}  // namespace quillmere::winscreen

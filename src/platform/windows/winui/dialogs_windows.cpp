/*
 * Wraps the Windows calls behind the tray and installer windows: text conversion, themed controls,
 * placement, fonts, icons, message boxes and a progress window. Text comes in as UTF-8 and is
 * widened just before each call. The current look belongs to a thread, so Alone and Progress start
 * a thread, call ModernLook on it and only then make their window. Alone waits for the answer,
 * while Progress returns as soon as its window is up and hands back the function that closes it.
 */
#include <windows.h>

#include <commctrl.h>

#include <array>
#include <atomic>
#include <memory>
#include <future>
#include <mutex>
#include <thread>

#include "platform/windows/winui/dialogs.h"
#include "platform/windows/winui/icon.h"
#include "platform/windows/winui/view.h"
#include "platform/windows/winwnd/winwnd.h"

namespace quillmere::winui {

namespace {

// A fixed set of slots reused in turn; mu guards both the slots and the index.
struct Ring {
  std::mutex mu;
  std::array<std::wstring, 64> texts;
  size_t next = 0;
};

Ring& Texts() {
  static Ring* ring = new Ring();  // for the life of the process: Windows may read a text late
  return *ring;
}

}  // namespace

std::wstring Wide(std::string_view text) {
  // The last unit is the terminator Utf16z adds; it is dropped because wstring keeps its own.
  const std::u16string u = Utf16z(text);
  return std::wstring(u.begin(), u.end() - 1);
}

const wchar_t* Str(std::string_view text) {
  Ring& r = Texts();
  std::lock_guard lock(r.mu);
  std::wstring& slot = r.texts[r.next];
  // Wraps from 63 to 0, so the 65th call overwrites the text the first one returned. Don't keep
  // the pointer beyond the Windows call it was made for.
  r.next = (r.next + 1) % r.texts.size();
  slot = Wide(text);
  return slot.c_str();
}

void SetText(HWND control, std::string_view text) { SetWindowTextW(control, Wide(text).c_str()); }

std::string GetText(HWND control) {
  // The length may be reported larger than the text really is, so the buffer is cut to the count
  // actually copied. Zero covers both an empty text and a failure.
  const int n = GetWindowTextLengthW(control);
  if (n <= 0) return "";
  std::wstring buf(size_t(n) + 1, L'\0');
  const int got = GetWindowTextW(control, buf.data(), n + 1);
  buf.resize(size_t(std::max(got, 0)));
  return FromUtf16(std::u16string(buf.begin(), buf.end()));
}

// Takes the manifest from shell32.dll in the system directory and activates it for the calling
// thread alone. Call it before making any window there; if a step fails, the thread carries on
// with the older look.
void ModernLook() {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::wstring shell32 = std::wstring(system) + L"\\shell32.dll";
  ACTCTXW ctx{};
  ctx.cbSize = sizeof ctx;
  ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID | ACTCTX_FLAG_ASSEMBLY_DIRECTORY_VALID;
  ctx.lpSource = shell32.c_str();
  ctx.lpResourceName = MAKEINTRESOURCEW(124);
  ctx.lpAssemblyDirectory = system;
  HANDLE h = CreateActCtxW(&ctx);
  if (h == INVALID_HANDLE_VALUE) return;
  ULONG_PTR cookie = 0;
  ActivateActCtx(h, &cookie);  // kept for the thread's life
  INITCOMMONCONTROLSEX icc{sizeof icc, 0xFFFF};
  InitCommonControlsEx(&icc);
}

std::pair<int, int> Centred(int width, int height) {
  RECT area{};
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
    area = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }
  // Centres within the work area: a width of 400 in an area 1920 wide gives x = 760. A window
  // larger than the area would give a negative offset, so it is held at the area's top-left
  // corner, keeping the title bar in reach.
  const int x = area.left + std::max(0, (int(area.right - area.left) - width) / 2);
  const int y = area.top + std::max(0, (int(area.bottom - area.top) - height) / 2);
  return {x, y};
}

HFONT Font(const wchar_t* face, int points, int weight, unsigned dpi) {
  // A negative height asks for the character height without the internal leading. 10 points at 96
  // dpi give 960 / 72, cut to 13; at 144 dpi they give 20. The caller deletes the font.
  return CreateFontW(-int(points * int(dpi) / 72), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
}

HWND Child(const wchar_t* cls, std::string_view text, DWORD style, int x, int y, int w, int h, HWND parent, int id) {
  // For a child window the menu argument carries the control's id, which comes back in WM_COMMAND.
  return CreateWindowExW(0, cls, Wide(text).c_str(), style | WS_CHILD | WS_VISIBLE, x, y, w, h, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
}

HICON Icon(int size) {
  const std::string_view ico = IconFile();
  auto image = PickIcon(std::span(reinterpret_cast<const uint8_t*>(ico.data()), ico.size()), size);
  if (image) {
    // Takes the bare image without the icon directory, which is why PickIcon runs first. If either
    // step fails, the stock application icon is used.
    HICON h = CreateIconFromResourceEx(const_cast<PBYTE>(image->data()), DWORD(image->size()), TRUE, 0x30000, size,
                                       size, 0);
    if (h != nullptr) return h;
  }
  return LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
}

unsigned SystemDpi() {
  HDC dc = GetDC(nullptr);
  const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 0;
  if (dc) ReleaseDC(nullptr, dc);
  return dpi > 0 ? unsigned(dpi) : 96;
}

int Box(HWND owner, std::string_view text, UINT flags) {
  return MessageBoxW(owner, Wide(text).c_str(), L"Quillmere", flags);
}

bool Confirm(HWND owner, std::string_view text, bool cancel_by_default) {
  // Escape, the close button and a box that couldn't be shown all give something other than IDOK,
  // so they count as a refusal.
  return Box(owner, text, MB_OKCANCEL | MB_ICONQUESTION | (cancel_by_default ? MB_DEFBUTTON2 : 0)) == IDOK;
}

void Inform(HWND owner, std::string_view text) { Box(owner, text, MB_OK | MB_ICONWARNING); }

namespace {
// A box with no owner, on a thread of its own with the current look.
int Alone(std::string_view text, UINT flags) {
  int answer = 0;
  // The thread may capture by reference because it is joined before this returns. With no owner
  // window, the box needs the flags to come to the front.
  std::thread t([&] {
    ModernLook();
    answer = Box(nullptr, text, flags | MB_SETFOREGROUND | MB_TOPMOST);
  });
  t.join();
  return answer;
}
}  // namespace

bool Ask(std::string_view text, bool no_by_default) {
  return Alone(text, MB_YESNO | MB_ICONQUESTION | (no_by_default ? MB_DEFBUTTON2 : 0)) == IDYES;
}

void Tell(std::string_view text, bool warning) { Alone(text, MB_OK | (warning ? MB_ICONWARNING : MB_ICONINFORMATION)); }

std::function<void()> Progress(std::string_view text) {
  // The window's thread is joined by the first close, or when the last copy
  // of the close function goes.
  struct Shared {
    std::mutex mu;
    std::thread thread;
    std::atomic<HWND> hwnd{nullptr};
    void Close() {
      // The exchange lets just one caller post WM_CLOSE; later calls find null. The lock makes
      // simultaneous callers take turns, so the thread is joined once.
      if (HWND h = hwnd.exchange(nullptr)) PostMessageW(h, WM_CLOSE, 0, 0);
      std::lock_guard lock(mu);
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
    ~Shared() { Close(); }
  };
  auto shared = std::make_shared<Shared>();
  std::promise<HWND> made;
  auto ready = made.get_future();
  // The thread isn't given shared: a copy held there would keep the object alive and stop its
  // destructor from closing the window.
  shared->thread = std::thread([text = std::string(text), made = std::move(made)]() mutable {
    ModernLook();
    if (!winwnd::Class(L"QuillmereProgress", reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1),
                       Icon(GetSystemMetrics(SM_CXICON)))) {
      made.set_value(nullptr);
      return;
    }
    const unsigned dpi = SystemDpi();
    // Sizes are written for 96 dpi: s(380) is 570 at 144 dpi.
    auto s = [dpi](int v) { return v * int(dpi) / 96; };
    RECT r{0, 0, s(380), s(112)};
    AdjustWindowRectEx(&r, WS_CAPTION, FALSE, WS_EX_TOPMOST);
    const int w = r.right - r.left, h = r.bottom - r.top;
    const auto [x, y] = Centred(w, h);
    auto hwnd = winwnd::Create(L"QuillmereProgress", L"Quillmere", WS_VISIBLE | WS_CAPTION, WS_EX_TOPMOST, x, y, w, h,
                               nullptr, [](HWND hw, UINT msg, WPARAM, LPARAM) -> std::pair<LRESULT, bool> {
                                 if (msg == WM_CLOSE) {
                                   DestroyWindow(hw);
                                   return {0, true};
                                 }
                                 if (msg == WM_DESTROY) {
                                   PostQuitMessage(0);
                                   return {0, true};
                                 }
                                 return {0, false};
                               });
    if (!hwnd) {
      made.set_value(nullptr);
      return;
    }
    HFONT font = Font(L"Segoe UI", 10, 400, dpi);
    HWND label = Child(L"STATIC", text, SS_NOPREFIX, s(20), s(20), s(340), s(40), *hwnd, 0);
    SendMessageW(label, WM_SETFONT, WPARAM(font), TRUE);
    HWND bar = Child(PROGRESS_CLASSW, "", PBS_MARQUEE, s(20), s(68), s(340), s(18), *hwnd, 0);
    SendMessageW(bar, PBM_SETMARQUEE, TRUE, 30);
    SetForegroundWindow(*hwnd);
    // Reported only once the controls are in place, so the caller never gets a half-built window.
    made.set_value(*hwnd);
    winwnd::Loop();
    DeleteObject(font);
  });
  const HWND hwnd = ready.get();
  shared->hwnd = hwnd;
  // A null handle means the thread is ending without a loop. It is joined here, and the returned
  // function then has nothing to do.
  if (hwnd == nullptr && shared->thread.joinable()) shared->thread.join();
  return [shared] { shared->Close(); };
}

}  // namespace quillmere::winui

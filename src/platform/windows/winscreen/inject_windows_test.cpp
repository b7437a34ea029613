// Injection through the real SendInput into a window of this process (under
// wine, on its X server): keys, text and pointer moves arrive in order, and
// what was held goes up when the input ends. The lock screen meets what this
// system offers of sessions and policies.

#include <windows.h>

#include <gtest/gtest.h>

#include "core/base/wine.h"
#include "platform/windows/winscreen/inject.h"
#include "platform/windows/winscreen/lockscreen.h"

namespace quillmere::winscreen {
namespace {

using namespace std::chrono_literals;

struct Heard {
  std::u16string chars;
  std::vector<UINT> downs;
};
Heard* heard = nullptr;

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  if (heard != nullptr) {
    if (msg == WM_CHAR) heard->chars.push_back(static_cast<char16_t>(w));
    if (msg == WM_KEYDOWN && w != VK_PACKET) heard->downs.push_back(static_cast<UINT>(w));
  }
  return DefWindowProcW(hwnd, msg, w, l);
}

void Pump(std::chrono::milliseconds for_at_least, const std::function<bool()>& done = {}) {
  const auto until = std::chrono::steady_clock::now() + for_at_least;
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (done && done()) return;
    if (std::chrono::steady_clock::now() >= until) return;
    Sleep(5);
  }
}

TEST(WindowsInput, KeysTextAndMovesReachTheWindowInFront) {
  Heard h;
  heard = &h;
  WNDCLASSW wc{};
  wc.lpfnWndProc = Proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"quillmere-input-test";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"input", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 400, 300,
                              nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(hwnd, nullptr);
  SetForegroundWindow(hwnd);
  SetFocus(hwnd);
  Pump(300ms, [&] { return GetForegroundWindow() == hwnd; });
  if (GetForegroundWindow() != hwnd) {
    DestroyWindow(hwnd);
    heard = nullptr;
    GTEST_SKIP() << "the test window cannot come to the front here";
  }

  Monitor m;
  m.w = GetSystemMetrics(SM_CXSCREEN);
  m.h = GetSystemMetrics(SM_CYSCREEN);
  {
    Inputs in(NewWindowsDesk(), [m] { return m; });
    // Letters by virtual key and text by UTF-16 unit, in order.
    in.Key(30, true);
    in.Key(30, false);
    in.Keysym('h', true);
    in.Keysym('h', false);
    in.Keysym(0x010000E9, true);  // é
    in.Keysym(0x010000E9, false);
    in.Keysym(0x0101F600, true);  // a surrogate pair in one call
    in.Keysym(0x0101F600, false);
    Pump(3s, [&] { return h.chars.size() >= 5; });
    // Input goes to whichever window is in front: another test's window on the same desktop would take it.
    EXPECT_EQ(h.chars, u"ah\u00E9\U0001F600")
        << (GetForegroundWindow() == hwnd ? "the test window is in front" : "another window came to the front");
    ASSERT_FALSE(h.downs.empty());
    EXPECT_EQ(h.downs[0], UINT('A'));

    // Keys by scan code: Shift+A, then 1.
    h = {};
    in.Key(42, true);
    in.Key(30, true);
    in.Key(30, false);
    in.Key(42, false);
    in.Key(2, true);
    in.Key(2, false);
    Pump(3s, [&] { return h.chars.size() >= 2; });
    const bool scans = !h.downs.empty() && h.downs[0] != 0;
    if (scans) {
      EXPECT_EQ(h.chars, u"A1");
      EXPECT_EQ(h.downs[0], UINT(VK_SHIFT));
    } else {
      // Wine gives events named by scan code alone no virtual key.
      EXPECT_TRUE(base::UnderWine()) << "a scan-code key arrived without its virtual key";
    }

    in.MoveTo(123, 87);
    Pump(100ms);
    POINT p{};
    ASSERT_TRUE(GetCursorPos(&p));
    EXPECT_EQ(p.x, 123);
    EXPECT_EQ(p.y, 87);
    in.MoveBy(10, -7);
    Pump(100ms);
    ASSERT_TRUE(GetCursorPos(&p));
    EXPECT_EQ(p.x, 133);
    EXPECT_EQ(p.y, 80);

    // Held when the input ends: let go.
    in.Key(29, true);
    in.Key(42, true);
    Pump(100ms);
    if (scans) {
      EXPECT_NE(GetAsyncKeyState(VK_CONTROL) & 0x8000, 0);
    }
    in.Stop();
    Pump(100ms);
    EXPECT_EQ(GetAsyncKeyState(VK_CONTROL) & 0x8000, 0);
    EXPECT_EQ(GetAsyncKeyState(VK_SHIFT) & 0x8000, 0);
  }
  DestroyWindow(hwnd);
  heard = nullptr;
}

TEST(WindowsInput, TheLockScreenAsThisSystemServesIt) {
  auto desk = NewWindowsDesk();
  LockScreen user(desk, false, [] { return Monitor{}; });
  EXPECT_FALSE(user.Lockable());
  EXPECT_EQ(user.Unlock("never typed"), "failed");
  user.Lock();  // nothing as a user
  const auto [locked, known] = ThisSessionLocked(*desk);
  if (known) {
    EXPECT_FALSE(locked);  // the tests run signed in
  }
  (void)AttentionRequired(*desk);   // whatever the policy, it is read without harm
  EXPECT_FALSE(user.Secure());
}

}  // namespace
}  // namespace quillmere::winscreen

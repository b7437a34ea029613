#pragma once
// For Windows tests: a top-level window of the test's own, on a thread with
// its message loop, so that it answers what the shell asks of it.

#include <winsock2.h>  // before windows.h: the host's headers bring the sockets
#include <windows.h>

#include <cstdint>
#include <future>
#include <thread>

namespace quillmere::apps {

class TestWindow {
 public:
  explicit TestWindow(const wchar_t* title, DWORD ex_style = 0) {
    std::promise<HWND> made;
    auto got = made.get_future();
    thread_ = std::thread([&, title, ex_style] {
      static const ATOM cls = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"QuillmereShellTest";
        return RegisterClassW(&wc);
      }();
      (void)cls;
      HWND h = CreateWindowExW(ex_style, L"QuillmereShellTest", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 320,
                               240, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
      made.set_value(h);
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    });
    hwnd_ = got.get();
  }
  ~TestWindow() {
    if (IsWindow(hwnd_)) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  uint64_t id() const { return uint64_t(reinterpret_cast<uintptr_t>(hwnd_)); }

 private:
  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(h, msg, w, l);
  }

  HWND hwnd_ = nullptr;
  std::thread thread_;
};

}  // namespace quillmere::apps

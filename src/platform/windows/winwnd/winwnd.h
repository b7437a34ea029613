#pragma once
// Windows whose messages go to ordinary functions, a thread's message loop,
// and Runner, through which other tasks run functions on a window's thread
// (Windows builds only). The clipboard and the tray's windows rest on it.

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/format.h"

namespace quillmere::winwnd {

// A window procedure: the result, and whether it handled the message.
using Proc = std::function<std::pair<LRESULT, bool>(HWND, UINT, WPARAM, LPARAM)>;

// The runner's wake message.
inline constexpr UINT kWake = WM_APP + 0x3F0;

// Registers the class with this package's dispatcher; a class that exists already is fine.
base::Status Class(const std::wstring& name, HBRUSH background, HICON icon);
// Creates a window of the class whose messages go to proc, creation messages included.
// HWND_MESSAGE as the parent makes a message-only window.
base::Result<HWND> Create(const std::wstring& cls, const std::wstring& title, DWORD style, DWORD ex_style, int x, int y,
                          int w, int h, HWND parent, Proc proc);
// The calling thread's message loop, until WM_QUIT; dialog messages go to dialog first.
void Loop(HWND dialog = nullptr);

// Runs functions on the thread of Hwnd, in the order given.
class Runner {
 public:
  std::atomic<HWND> hwnd{nullptr};
  // Queues fn and wakes the window's thread; returns at once.
  void Do(std::function<void()> fn);
  // Runs fn there and waits for it; never from the window's own thread.
  void Wait(const std::function<void()>& fn);
  // Runs fn there and waits for it at most the limit; false when it didn't
  // end in time (it may still run later: fn owns what it touches).
  bool WaitFor(std::function<void()> fn, base::Duration limit);
  // Runs what is queued; the window's proc calls it on kWake.
  void Run();

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> todo_;
};

}  // namespace quillmere::winwnd

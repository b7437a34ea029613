// The foreground window of the Windows desktop, read without the shell:
// desktop and taskbar windows count as nothing in front, the task view as
// the overview, and an owned window as a dialog.

#include <windows.h>

#include <array>
#include <atomic>
#include <thread>
#include <string_view>

#include "core/base/windows_text.h"
#include "features/apps/focus.h"

namespace quillmere::apps {

namespace {

// Win32 text calls return 0 on failure, which becomes an empty string here.
std::string Narrow(const wchar_t* w, int n) { return n > 0 ? base::Narrow(std::wstring_view(w, size_t(n))) : ""; }

// Empty when the process can't be opened or queried. The query takes size as the buffer's room and
// sets it to the length written, without the terminator, so the unused rest of the buffer is not
// converted.
std::string ImagePath(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return {};
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  std::string out;
  if (QueryFullProcessImageNameW(h, 0, path.data(), &size)) out = Narrow(path.data(), static_cast<int>(size));
  CloseHandle(h);
  return out;
}

std::string AppName(const std::string& path) {
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, keeping the whole
  // string. C:\Tools\Edit.EXE gives Edit, while a bare ".exe" stays, being no longer than the
  // suffix.
  std::string name = path.substr(path.find_last_of("\\/") + 1);
  if (name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

// The one queue the foreground hook pokes; the hook has no context of its own.
base::Queue<char>* hooked = nullptr;

void CALLBACK ForegroundChanged(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {
  if (hooked != nullptr) hooked->Push(0);
}

class ForegroundFocus : public FocusSource {
 public:
  // A thread of its own holds the foreground hook and pumps its messages.
  ForegroundFocus() {
    // Set before the thread starts, so that the first event already finds its queue.
    hooked = &changes_;
    hook_thread_ = std::thread([this] {
      thread_id_.store(GetCurrentThreadId());
      // An out-of-context hook is called back on the thread that set it, while that thread pumps
      // messages. Hook, loop and unhook therefore belong together on this one.
      HWINEVENTHOOK hook = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr,
                                           ForegroundChanged, 0, 0, WINEVENT_OUTOFCONTEXT);
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      if (hook != nullptr) UnhookWinEvent(hook);
    });
  }
  // The id is 0 until the thread has started, and posting fails until it has a message queue, so
  // both are retried. WM_QUIT makes GetMessageW return 0 and ends the loop; after the join no
  // callback can run, and the pointer can be cleared.
  ~ForegroundFocus() override {
    while (thread_id_.load() == 0) std::this_thread::yield();
    while (!PostThreadMessageW(thread_id_.load(), WM_QUIT, 0, 0)) std::this_thread::yield();
    hook_thread_.join();
    hooked = nullptr;
  }

  base::Result<apps::Focus> Now() override {
    apps::Focus f;
    f.screen.primary = true;
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    // The primary monitor has its top left corner at the desktop's origin, so the point 0,0 finds
    // it. If the query fails, the screen keeps just its primary mark.
    if (GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &mi) &&
        (mi.dwFlags & MONITORINFOF_PRIMARY) != 0) {
      f.screen = {mi.rcMonitor.left, mi.rcMonitor.top, mi.rcMonitor.right - mi.rcMonitor.left,
                        mi.rcMonitor.bottom - mi.rcMonitor.top, true};
    }
    HWND hwnd = GetForegroundWindow();
    if (hwnd == nullptr) return f;
    std::array<wchar_t, 256> cls{};
    const int n = GetClassNameW(hwnd, cls.data(), static_cast<int>(cls.size()));
    const std::wstring_view c(cls.data(), static_cast<size_t>(n > 0 ? n : 0));
    // An empty class name, as when the window has closed since it was fetched, also counts as
    // nothing in front.
    if (c.empty() || c == L"Progman" || c == L"WorkerW" || c == L"Shell_TrayWnd" || c == L"Shell_SecondaryTrayWnd") {
      return f;
    }
    if (c == L"ForegroundStaging" || c == L"MultitaskingViewFrame" || c == L"Windows.UI.Core.CoreWindow" ||
        c == L"XamlExplorerHostIslandWindow") {
      f.overview = true;
      return f;
    }
    Window w;
    w.id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hwnd));
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    w.pid = int64_t(pid);
    w.app = ImagePath(pid);
    w.app_name = AppName(w.app);
    // The extra character is room for the terminator: a title of 5 needs 6, and GetWindowTextW
    // then returns 5.
    std::wstring title(static_cast<size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    const int len = GetWindowTextW(hwnd, title.data(), static_cast<int>(title.size()));
    w.title = Narrow(title.data(), len);
    RECT rc{};
    if (GetWindowRect(hwnd, &rc)) {
      w.x = rc.left;
      w.y = rc.top;
      w.w = rc.right - rc.left;
      w.h = rc.bottom - rc.top;
    }
    w.focused = true;
    f.dialog = GetWindow(hwnd, GW_OWNER) != nullptr;
    f.window = std::move(w);
    return f;
  }
  base::Queue<char>& Changes() override { return changes_; }

 private:
  base::Queue<char> changes_{1};
  std::atomic<DWORD> thread_id_{0};
  std::thread hook_thread_;
};

}  // namespace

std::shared_ptr<FocusSource> DesktopFocusSource() { return std::make_shared<ForegroundFocus>(); }

}  // namespace quillmere::apps

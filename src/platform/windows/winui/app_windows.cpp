/*
 * Runs the tray icon and the main window on one thread, which Start creates and Close ends. Loop
 * builds the window, its controls and the icon there, reports the outcome to the waiting Start
 * through a promise, then pumps messages. Message receives tray clicks, the one-second timer and
 * the wake-ups that run closures queued in run_ by other threads. What is shown is pulled from the
 * model's state function at each refresh. Quitting and opening a clicked file go to threads in
 * tasks_, which the destructor joins.
 */
#include <windows.h>

#include <shellapi.h>

#include "core/base/log.h"
#include "core/base/windows_error.h"
#include "platform/windows/winui/app.h"
#include "platform/windows/winui/dialogs.h"

namespace quillmere::winui {

namespace {
// ShowRunning posts kShowMessage to a window that may belong to another process, so two copies of
// the program must agree on its number.
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kShowMessage = WM_APP + 2;
constexpr UINT kTimer = 1;
}  // namespace

base::Result<std::unique_ptr<App>> App::Start(std::function<void(const std::string&)> show_file, Model model) {
  std::unique_ptr<App> app(new App());
  app->m_ = std::move(model);
  app->say_ = &winwords::Current();
  app->show_file_ = std::move(show_file);
  std::promise<base::Status> first;
  auto word = first.get_future();
  app->thread_ = std::thread([a = app.get(), &first] { a->Loop(first); });
  // Blocks until Loop reports. After a failure the join leaves thread_ unjoinable, so the Close in
  // the destructor returns at once.
  if (base::Status s = word.get(); !s) {
    app->thread_.join();
    return base::Fail(s.error());
  }
  return app;
}

App::~App() {
  Close();
  // The window thread adds to tasks_, so the list is walked only after Close has joined that
  // thread.
  for (std::thread& t : tasks_) {
    if (t.joinable()) t.join();
  }
  for (HFONT f : win_.fonts) DeleteObject(f);
}

void App::Loop(std::promise<base::Status>& first) {
  ModernLook();
  const int big = GetSystemMetrics(SM_CXICON), small = GetSystemMetrics(SM_CXSMICON);
  big_ = Icon(big > 0 ? big : 32);
  small_ = Icon(small > 0 ? small : 16);
  if (base::Status s = winwnd::Class(L"QuillmereWindow", reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1), big_); !s) {
    first.set_value(s);
    return;
  }
  win_.dpi = SystemDpi();
  // The constants measure the client area. AdjustWindowRectEx adds the caption and borders, which
  // moves left and top below zero, so the outer size is taken as differences.
  RECT r{0, 0, Scaled(kClientWidth, win_.dpi), Scaled(kClientHeight, win_.dpi)};
  const DWORD style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  AdjustWindowRectEx(&r, style, FALSE, 0);
  const int w = r.right - r.left, h = r.bottom - r.top;
  const auto [x, y] = Centred(w, h);
  auto hwnd = winwnd::Create(L"QuillmereWindow", L"Quillmere", style, 0, x, y, w, h, nullptr,
                             [this](HWND hw, UINT msg, WPARAM wp, LPARAM lp) { return Message(hw, msg, wp, lp); });
  if (!hwnd) {
    first.set_value(base::Fail(hwnd.error()));
    return;
  }
  hwnd_ = *hwnd;
  if (base::Status s = CreateControls(hwnd_); !s) {
    DestroyWindow(hwnd_);
    first.set_value(s);
    return;
  }
  // Set before the promise is fulfilled, so run_ has its window by the time Start returns.
  run_.hwnd = hwnd_;
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  AddIcon();
  SetTimer(hwnd_, kTimer, 1000, nullptr);
  first.set_value(base::Status());
  winwnd::Loop(hwnd_);
}

void App::AddIcon() {
  tray_ = {};
  tray_.cbSize = sizeof(NOTIFYICONDATAW);
  tray_.hWnd = hwnd_;
  tray_.uID = 1;
  tray_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  tray_.uCallbackMessage = kTrayMessage;
  tray_.hIcon = small_;
  tip_ = Tip(*say_, m_.name, m_.state ? m_.state() : State{});
  Put(std::span(reinterpret_cast<char16_t*>(tray_.szTip), std::size(tray_.szTip)), tip_);
  Shell_NotifyIconW(NIM_ADD, &tray_);
  // The version can be set only on an icon already added. Version 4 puts the event in the low word
  // of lParam, where Message looks for it.
  tray_.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &tray_);
}

void App::Notify(const std::string& title, const std::string& body, const std::string& path) {
  {
    std::lock_guard lock(mu_);
    click_ = path;
  }
  run_.Do([this, title, body] {
    // A copy, so that tray_ keeps the flags and tip it was added with; NIF_INFO limits the change
    // to the balloon.
    NOTIFYICONDATAW n = tray_;
    n.uFlags = NIF_INFO;
    n.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    n.hBalloonIcon = big_;
    Put(std::span(reinterpret_cast<char16_t*>(n.szInfoTitle), std::size(n.szInfoTitle)), title);
    Put(std::span(reinterpret_cast<char16_t*>(n.szInfo), std::size(n.szInfo)), body);
    if (!Shell_NotifyIconW(NIM_MODIFY, &n)) {
      base::Logf("winui: Windows didn't take the notification %q: %v", title, base::WindowsError(GetLastError()));
    }
  });
}

void App::Show() {
  run_.Do([this] { ShowWindowNow(); });
}

void App::Close() {
  // Does nothing on a second call, and on the window thread, which can't join itself.
  if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return;
  // Only the thread that made a window can destroy it. WM_DESTROY then posts the quit message that
  // ends the loop and lets the join return.
  run_.Wait([this] {
    Shell_NotifyIconW(NIM_DELETE, &tray_);
    DestroyWindow(hwnd_);
  });
  thread_.join();
}

void App::Sync() {
  run_.Wait([this] { UpdateWindow(hwnd_); });
}

bool App::ShowRunning() {
  HWND other = FindWindowW(L"QuillmereWindow", nullptr);
  if (other == nullptr) return false;
  PostMessageW(other, kShowMessage, 0, 0);
  return true;
}

void App::Refresh() {
  if (!m_.state) return;
  const State s = m_.state();
  const std::string tip = Tip(*say_, m_.name, s);
  // The timer comes here every second, so the shell is called only when the tip's text has
  // changed, and the controls are updated only while the window is visible.
  if (tip != tip_) {
    tip_ = tip;
    Put(std::span(reinterpret_cast<char16_t*>(tray_.szTip), std::size(tray_.szTip)), tip_);
    NOTIFYICONDATAW n = tray_;
    n.uFlags = NIF_TIP;
    Shell_NotifyIconW(NIM_MODIFY, &n);
  }
  if (IsWindowVisible(hwnd_)) Update(s);
}

void App::ShowWindowNow() {
  if (m_.state) Update(m_.state());
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
}

void App::Menu() {
  const State s = m_.state ? m_.state() : State{};
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  for (const MenuItem& item : TrayMenu(*say_, s)) {
    if (item.id == 0) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING, UINT_PTR(item.id), Str(item.text));
    }
  }
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground, the menu would stay open when the user clicks elsewhere.
  SetForegroundWindow(hwnd_);
  const int chosen = int(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd_, nullptr));
  DestroyMenu(menu);
  switch (chosen) {
    case 1: ShowWindowNow(); break;
    case 2:
      if (m_.new_code) m_.new_code();
      ShowWindowNow();
      break;
    case 3:
      // Toggles from the state the menu was built with, even if the model changed while it was
      // open.
      if (m_.set_paused) m_.set_paused(!s.paused);
      Refresh();
      break;
    case 4: Quit(); break;
    default: break;
  }
}

void App::Quit() {
  Shell_NotifyIconW(NIM_DELETE, &tray_);
  if (m_.quit) tasks_.emplace_back(m_.quit);
}

std::pair<LRESULT, bool> App::Message(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY:
      Shell_NotifyIconW(NIM_DELETE, &tray_);
      PostQuitMessage(0);
      return {0, true};
    case WM_CLOSE:
      ShowWindow(h, SW_HIDE);
      return {0, true};
    case WM_TIMER:
      Refresh();
      return {0, true};
    case kTrayMessage:
      switch (LOWORD(lp)) {
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP: Menu(); break;
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
        case NIN_SELECT: ShowWindowNow(); break;
        case NIN_BALLOONUSERCLICK: {
          std::string path;
          {
            std::lock_guard lock(mu_);
            path = click_;
          }
          if (!path.empty() && show_file_) tasks_.emplace_back([f = show_file_, path] { f(path); });
          break;
        }
        default: break;
      }
      return {0, true};
    case kShowMessage:
      ShowWindowNow();
      return {0, true};
    case winwnd::kWake:
      run_.Run();
      return {0, true};
    default: break;
  }
  // The number is known only at run time, so it can't be a case label. Until it is registered it
  // is 0, which is also WM_NULL, hence the first test.
  if (taskbar_created_ != 0 && msg == taskbar_created_) {
    AddIcon();
    return {0, true};
  }
  return WindowMessage(h, msg, wp, lp);
}

}  // namespace quillmere::winui

#pragma once
// The tray application: the notification-area icon with its menu and
// balloons, and the main window with the pairing code's QR code. One thread
// owns every window, menu and tray call; other tasks reach it only through
// the runner (Windows builds only).

#include <windows.h>

#include <shellapi.h>

#include <array>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "net/pairlink/pairlink.h"
#include "platform/windows/winui/model.h"
#include "platform/windows/winui/view.h"
#include "platform/windows/winwnd/winwnd.h"

namespace quillmere::winui {

// The window's controls and what they show now.
struct Window {
  unsigned dpi = 96;
  HWND status = nullptr, code = nullptr, hint = nullptr, new_code = nullptr, pause = nullptr, code_edit = nullptr,
       phones = nullptr, continues_head = nullptr, continues = nullptr;
  std::array<HWND, 5> checks{};
  std::vector<HFONT> fonts;
  State shown;
  View view;
  bool drawn = false;
  std::string qr_link;
  std::optional<pairlink::QrCode> qr;
};

class App {
 public:
  // Starts the window thread; fails when its class or window can't be made.
  static base::Result<std::unique_ptr<App>> Start(std::function<void(const std::string&)> show_file, Model model);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void Notify(const std::string& title, const std::string& body, const std::string& path);
  void Show();
  // Removes the icon and ends the window thread.
  void Close();
  // Asks a running copy's window to show itself; false when there is none.
  static bool ShowRunning();

  HWND hwnd() const { return hwnd_; }
  // Waits until the window thread has handled what was posted to it before,
  // and painted (tests).
  void Sync();

 private:
  App() = default;
  void Loop(std::promise<base::Status>& first);
  std::pair<LRESULT, bool> Message(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  void AddIcon();
  void Refresh();
  void ShowWindowNow();
  void Menu();
  void Quit();
  // The window's own part (window_windows.cpp).
  base::Status CreateControls(HWND h);
  void Update(const State& s);
  std::pair<LRESULT, bool> WindowMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  void Paint(HWND h);
  void LinkWithCode();
  void ForgetPhone();
  void CancelContinue();

  Model m_;
  const winwords::Words* say_ = nullptr;
  std::function<void(const std::string&)> show_file_;
  winwnd::Runner run_;
  HWND hwnd_ = nullptr;
  Window win_;
  NOTIFYICONDATAW tray_{};
  std::string tip_;
  UINT taskbar_created_ = 0;
  HICON big_ = nullptr, small_ = nullptr;
  std::mutex mu_;
  std::string click_;
  std::thread thread_;
  std::vector<std::thread> tasks_;  // Quit and showFile, joined at the end
};

}  // namespace quillmere::winui

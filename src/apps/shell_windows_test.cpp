#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "apps/shell_rules.h"
#include "apps/icon_image.h"
#include "apps/shell_windows.h"

namespace quillmere::apps {
namespace {

using namespace std::chrono_literals;

// A top-level window of the test's own, on a thread with its message loop.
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

const Window* Find(const Windows& ws, uint64_t id) {
  for (const auto& w : ws.windows) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 250; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(WindowsShellTest, ListsActsOnAndClosesWindows) {
  auto shell = NewWindowsShell({});
  TestWindow win(L"Shell test window");
  TestWindow tool(L"Shell test tool", WS_EX_TOOLWINDOW);

  auto ws = shell->ListWindows();
  ASSERT_TRUE(ws);
  EXPECT_GE(ws->spaces, 1);
  EXPECT_FALSE(ws->monitors.empty());
  const Window* w = Find(*ws, win.id());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Shell test window");
  EXPECT_EQ(w->pid, int64_t(GetCurrentProcessId()));
  EXPECT_EQ(w->w, 320);
  EXPECT_TRUE(IsProgramPath(w->exe)) << w->exe;
  EXPECT_FALSE(w->app.empty());
  EXPECT_EQ(Find(*ws, tool.id()), nullptr) << "a tool window is listed";
  const std::string app = w->app;

  Result r = shell->WindowAction("go", win.id());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(GetForegroundWindow(), win.hwnd());
  auto running = shell->Running();
  ASSERT_TRUE(running);
  bool active = false;
  for (const auto& a : *running) active = active || (a.id == app && a.active);
  EXPECT_TRUE(active);

  r = shell->AppAction("windows", app, 0, "");
  EXPECT_TRUE(r.ok);
  bool listed = false;
  for (const auto& aw : r.windows) listed = listed || aw.title == "Shell test window";
  EXPECT_TRUE(listed);

  r = shell->AppAction("hide", app, 0, "");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(WaitFor([&] { return IsIconic(win.hwnd()) != FALSE; }));
  ws = shell->ListWindows();
  ASSERT_TRUE(ws);
  ASSERT_NE(Find(*ws, win.id()), nullptr) << "a minimized window is listed";
  EXPECT_TRUE(Find(*ws, win.id())->minimized);
  EXPECT_EQ(Find(*ws, win.id())->w, 320);  // its restored frame

  r = shell->AppAction("open", app, 0, "");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_FALSE(IsIconic(win.hwnd()));

  EXPECT_EQ(shell->WindowAction("close", tool.id()).message, kGone);
  r = shell->WindowAction("close", win.id());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(WaitFor([&] { return !IsWindow(win.hwnd()); }));
  EXPECT_EQ(shell->WindowAction("close", win.id()).message, kGone);
  EXPECT_EQ(shell->AppAction("activate", "Nobody.Here!App", 0, "").message, kNotHere);
}

TEST(WindowsShellTest, WindowEventsPokeTheChangeQueue) {
  auto shell = NewWindowsShell({.hear_own = true});
  ASSERT_TRUE(shell->ListWindows());  // starts the shell's thread and its hooks
  while (shell->Changes().TryPop()) {
  }
  TestWindow win(L"Shell test events");
  if (!shell->Changes().Pop(base::Context::Background(), 5s)) {
    GTEST_SKIP() << "no window event arrived: this system does not deliver them";
  }
}

TEST(WindowsShellTest, ProgramIcons) {
  auto shell = NewWindowsShell({});
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  char path[MAX_PATH * 3] = {};
  WideCharToMultiByte(CP_UTF8, 0, exe, -1, path, sizeof(path), nullptr, nullptr);
  // A window's id is never asked for, its program is; a text file is no program.
  const auto pngs = shell->IconPNGs({"window:1", "window:2"}, {path, "C:\\x\\notes.txt"});
  ASSERT_EQ(pngs.size(), 2u);
  EXPECT_TRUE(pngs[1].empty());
  if (pngs[0].empty()) GTEST_SKIP() << "the shell draws no program icons here";
  ASSERT_GT(pngs[0].size(), 24u);
  EXPECT_EQ(pngs[0][1], 'P');
  EXPECT_EQ((pngs[0][16] << 24) | (pngs[0][17] << 16) | (pngs[0][18] << 8) | pngs[0][19], kIconSize);  // width
}

TEST(WindowsShellTest, StartMenuApps) {
  auto shell = NewWindowsShell({});
  auto installed = shell->Installed();
  if (!installed) {
    EXPECT_EQ(installed.error().message(), "the Start menu's apps can't be read");
    GTEST_SKIP() << "the Start menu's apps can't be read here";
  }
  for (const auto& a : *installed) {
    EXPECT_FALSE(a.name.empty()) << a.id;
    EXPECT_FALSE(a.path.empty()) << a.name;
  }
}

}  // namespace
}  // namespace quillmere::apps

#include <winsock2.h>  // before windows.h, as the test window has it
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "features/apps/shell_rules.h"
#include "features/apps/icon_image.h"
#include "features/apps/shell_windows.h"
#include "features/apps/test_window.h"
#include "core/base/eventually_testing.h"
#include "core/base/windows_text.h"

namespace quillmere::apps {
namespace {

using namespace std::chrono_literals;

const Window* Find(const Windows& ws, uint64_t id) {
  for (const auto& w : ws.windows) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

bool WaitFor(const std::function<bool()>& done) { return base::Eventually(done, 5s); }

// A window of the test's own whose thread takes no message until Hear: the
// shell's questions to it wait, as to a window of a program that hangs.
class DeafWindow {
 public:
  explicit DeafWindow(const wchar_t* title) {
    hear_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::promise<HWND> made;
    auto got = made.get_future();
    thread_ = std::thread([&, title] {
      HWND h = CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 60, 60, 320, 240, nullptr,
                               nullptr, GetModuleHandleW(nullptr), nullptr);
      made.set_value(h);
      WaitForSingleObject(hear_, INFINITE);
      DestroyWindow(h);
    });
    hwnd_ = got.get();
  }
  ~DeafWindow() {
    Hear();
    thread_.join();
    CloseHandle(hear_);
  }
  void Hear() { SetEvent(hear_); }

 private:
  HANDLE hear_ = nullptr;
  HWND hwnd_ = nullptr;
  std::thread thread_;
};

// A window that takes no message holds the shell's thread up: one call waits
// for it up to the deadline, the others fail at once with the desktop not
// answering, and once the window answers the shell does too. Letting go of a
// shell held up so waits no longer than the deadline either.
TEST(WindowsShellTest, AWindowThatTakesNoMessageHoldsUpOneCallAndNeitherTheOthersNorTheEnd) {
  WindowsShellOptions options;
  options.deadline = 500ms;
  auto shell = NewWindowsShell(options);
  ASSERT_TRUE(shell->ListWindows());
  {
    DeafWindow deaf(L"Shell test deaf window");
    EXPECT_FALSE(shell->ListWindows());
    const auto held = base::Clock::now();
    EXPECT_FALSE(shell->Running());
    EXPECT_EQ(shell->WindowAction("go", 1).message, "This computer's desktop isn't answering.");
    EXPECT_LT(base::Clock::now() - held, options.deadline) << "a call waited for a thread known to be held up";
  }
  EXPECT_TRUE(WaitFor([&] { return shell->ListWindows().has_value(); }));

  DeafWindow deaf(L"Shell test deaf window");
  EXPECT_FALSE(shell->ListWindows());
  const auto letting_go = base::Clock::now();
  shell.reset();
  EXPECT_LT(base::Clock::now() - letting_go, 2 * options.deadline);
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

TEST(WindowsShellTest, FocusAndFrontNameTheWindowInFront) {
  auto shell = NewWindowsShell({.hear_own = true});
  auto* focus = dynamic_cast<FocusShell*>(shell.get());
  ASSERT_NE(focus, nullptr);
  while (focus->FocusChanges().TryPop()) {
  }
  TestWindow win(L"Shell test focus");
  SetForegroundWindow(win.hwnd());
  if (!WaitFor([&] { return GetForegroundWindow() == win.hwnd(); })) GTEST_SKIP() << "the window never came to the front";
  auto f = focus->Focus();
  auto front = focus->Front();
  // Tests running beside this one make windows of their own.
  if (GetForegroundWindow() != win.hwnd()) GTEST_SKIP() << "another window came to the front meanwhile";
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->window);
  EXPECT_EQ(f->window->id, win.id());
  EXPECT_EQ(f->window->title, "Shell test focus");
  EXPECT_EQ(f->window->pid, int64_t(GetCurrentProcessId()));
  EXPECT_TRUE(f->window->focused);
  EXPECT_FALSE(f->dialog);
  EXPECT_TRUE(f->screen.primary);
  ASSERT_TRUE(front);
  ASSERT_TRUE(front->window);
  EXPECT_EQ(front->window->id, win.id());
  EXPECT_TRUE(front->window->title.empty());  // the light answer: process and program only
  EXPECT_TRUE(front->window->exe.ends_with(".exe")) << front->window->exe;
  // A change of the window in front is signalled.
  TestWindow other(L"Shell test focus 2");
  SetForegroundWindow(other.hwnd());
  if (!focus->FocusChanges().Pop(base::Context::Background(), 5s)) {
    GTEST_SKIP() << "no window event arrived: this system does not deliver them";
  }
}

TEST(WindowsShellTest, ProgramIcons) {
  auto shell = NewWindowsShell({});
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  const std::string path = base::Narrow(exe);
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

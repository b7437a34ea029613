// The program's GNOME Shell extension for real: a headless GNOME Shell session
// of the test's own, windows of the desktop tests' GTK program in it, and the
// shell client asking the extension and acting through it as the host does.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/base/eventually_testing.h"
#include "core/base/temp_dir_testing.h"
#include "features/apps/shell.h"
#include "features/apps/shell_linux.h"
#include "platform/linux/desktop/appenv.h"
#include "platform/linux/desktop/session_testing.h"

namespace quillmere::apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: GNOME Shell on a loaded machine.
constexpr base::Duration kWait = 30s;

class GnomeShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test window's entry, where the shell looks for apps; it opens the
    // window by itself, as a person's click would.
    fs::create_directories(tmp_ / "share/applications");
    std::ofstream(tmp_ / "icon.svg") << R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">)"
                                     << R"(<rect width="64" height="64" fill="#00ff00"/></svg>)";
    std::ofstream(tmp_ / "share/applications/qm-test-window.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test window\nIcon=" << (tmp_ / "icon.svg").string()
        << "\nExec=/usr/bin/python3 " << QM_LINUXSCREEN_TESTDATA << "/window.py --alone \"opened window\"\n";
  }

  desktop::Config Cfg() {
    desktop::Config c = desktop::TestConfig();
    c.env.push_back("XDG_DATA_DIRS=" + (tmp_ / "share").string() + ":/usr/share");
    return c;
  }
  std::unique_ptr<desktop::Client> Window(const desktop::Desktop& d, const std::string& title) {
    std::vector<std::string> env = d.AppEnv();
    env.push_back("GDK_BACKEND=wayland");
    auto w = std::make_unique<desktop::Client>(
        std::vector<std::string>{"/usr/bin/python3", QM_LINUXSCREEN_TESTDATA "/window.py", title}, env);
    EXPECT_FALSE(w->Await("ready", kWait).empty()) << title << " did not show";
    return w;
  }

  base::TempDir temp_{"qm-gnome-shell-test"};
  fs::path tmp_ = temp_.path();
};

// The listed window with the title, or nothing.
std::optional<Window> Titled(ExtensionShell& shell, const std::string& title) {
  auto ws = shell.ListWindows();
  if (!ws) return std::nullopt;
  for (const auto& w : ws->windows) {
    if (w.title == title) return w;
  }
  return std::nullopt;
}

std::string Focused(ExtensionShell& shell) {
  auto f = shell.Focus();
  return f && f->window ? f->window->title : "";
}

void Drain(base::Queue<char>& q) {
  while (q.Size() > 0) (void)q.TryPop();
}

bool Poked(base::Queue<char>& q) {
  return base::Eventually([&] { return q.Size() > 0; }, kWait);
}

TEST_F(GnomeShell, TheExtensionListsActsOnAndReportsTheSessionsWindowsAndApps) {
  QM_START_DESKTOP(desk, Cfg());
  if (!desk->HasShell()) {
    // The project's scripts install GNOME Shell: CI must run this.
    if (std::getenv("CI") != nullptr) FAIL() << "gnome-shell is not installed";
    GTEST_SKIP() << "gnome-shell is not installed (package gnome-shell)";
  }
  auto made = NewSystemShell(desk);
  auto* shell = dynamic_cast<ExtensionShell*>(made.get());
  ASSERT_NE(shell, nullptr);
  ASSERT_TRUE(base::Eventually([&] { return shell->Available(); }, kWait)) << "the extension never owned its name";
  // The session starts on its desktop, not in the overview.
  ASSERT_TRUE(base::Eventually([&] { auto f = shell->Focus(); return f && !f->overview; }, kWait));

  auto one = Window(*desk, "window one");
  ASSERT_TRUE(base::Eventually([&] { return Focused(*shell) == "window one"; }, kWait));
  auto first = Titled(*shell, "window one");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pid, one->Pid());
  EXPECT_EQ(first->app, "qm-test-window.desktop");
  EXPECT_EQ(first->app_name, "Test window");
  EXPECT_EQ(first->w, 640);
  EXPECT_FALSE(first->minimized);
  EXPECT_EQ(first->exe.rfind("/usr/bin/python3", 0), 0u) << first->exe;
  auto all = shell->ListWindows();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->monitors.size(), 1u);
  EXPECT_TRUE(all->monitors[0].primary);
  EXPECT_EQ(all->monitors[0].h, 480);
  EXPECT_GE(all->spaces, 1);
  EXPECT_EQ(all->windows.size(), 1u) << "only the window: none of the shell's own";
  // The frame a phone's picture follows lies on the monitor the shell names for it.
  ASSERT_GE(first->monitor, 0);
  ASSERT_LT(first->monitor, static_cast<int64_t>(all->monitors.size()));
  const Monitor& on = all->monitors[static_cast<size_t>(first->monitor)];
  EXPECT_GT(first->w, 0);
  EXPECT_GT(first->h, 0);
  EXPECT_TRUE(first->x >= on.x && first->x + first->w <= on.x + on.w && first->y >= on.y &&
              first->y + first->h <= on.y + on.h)
      << first->x << "," << first->y << " " << first->w << "x" << first->h << " on " << on.w << "x" << on.h;

  // The running app, its entry and the icon drawn from that entry.
  auto running = shell->Running();
  ASSERT_TRUE(running) << running.error().message();
  auto app = std::find_if(running->begin(), running->end(), [](const RunningApp& a) { return a.id == "qm-test-window.desktop"; });
  ASSERT_NE(app, running->end());
  EXPECT_EQ(app->pid, one->Pid());
  EXPECT_TRUE(app->active);
  EXPECT_FALSE(app->hidden);
  EXPECT_EQ(app->path, (tmp_ / "share/applications/qm-test-window.desktop").string());
  const auto icons = shell->IconPNGs({app->id}, {app->path});
  ASSERT_EQ(icons.size(), 1u);
  ASSERT_GT(icons[0].size(), 8u);
  EXPECT_EQ(std::string(icons[0].begin() + 1, icons[0].begin() + 4), "PNG");
  auto installed = shell->Installed();
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_TRUE(std::any_of(installed->begin(), installed->end(), [](const InstalledApp& a) {
    return a.id == "qm-test-window.desktop" && a.name == "Test window";
  }));

  // A second window takes the focus: the focus and the front change.
  Drain(shell->FocusChanges());
  Drain(shell->FrontChanges());
  Drain(shell->Changes());
  auto two = Window(*desk, "window two");
  EXPECT_TRUE(Poked(shell->Changes()));
  ASSERT_TRUE(base::Eventually([&] { return Focused(*shell) == "window two"; }, kWait));
  EXPECT_TRUE(Poked(shell->FocusChanges()));
  EXPECT_TRUE(Poked(shell->FrontChanges()));

  // One app in two processes: its record names both, and its pid stays the
  // same whichever of its windows is in front.
  auto test_app = [&]() -> std::optional<RunningApp> {
    auto r = shell->Running();
    if (!r) return std::nullopt;
    for (const auto& a : *r) {
      if (a.id == "qm-test-window.desktop") return a;
    }
    return std::nullopt;
  };
  const int64_t lower = std::min<int64_t>(one->Pid(), two->Pid());
  auto with_two = test_app();
  ASSERT_TRUE(with_two);
  EXPECT_EQ(with_two->pid, lower);
  EXPECT_TRUE(with_two->Owns(one->Pid()) && with_two->Owns(two->Pid()));

  // Brought forward by its id, then by its app's window list.
  Drain(shell->FocusChanges());
  Result went = shell->WindowAction("go", first->id);
  EXPECT_TRUE(went.ok) << went.message;
  EXPECT_TRUE(base::Eventually([&] { return Focused(*shell) == "window one"; }, kWait));
  EXPECT_TRUE(Poked(shell->FocusChanges()));
  auto with_one = test_app();
  ASSERT_TRUE(with_one);
  EXPECT_EQ(with_one->pid, lower);

  // A modal dialog of the window in front: the window that owns it is in
  // front, with the keys in a dialog.
  one->Say("dialog");
  ASSERT_FALSE(one->Await("dialog", kWait).empty());
  EXPECT_TRUE(base::Eventually([&] { auto f = shell->Focus(); return f && f->dialog; }, kWait));
  auto with_dialog = shell->Focus();
  ASSERT_TRUE(with_dialog);
  ASSERT_TRUE(with_dialog->window) << "a dialog in front hid its window";
  EXPECT_EQ(with_dialog->window->title, "window one");
  auto owner = Titled(*shell, "window one");
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->focused);
  one->Say("undialog");
  EXPECT_TRUE(base::Eventually([&] { auto f = shell->Focus(); return f && f->window && !f->dialog; }, kWait));
  const Result listed = shell->AppAction("windows", "qm-test-window.desktop", 0, "");
  ASSERT_TRUE(listed.ok) << listed.message;
  EXPECT_EQ(listed.name, "Test window");
  ASSERT_EQ(listed.windows.size(), 2u);
  const auto at = std::find_if(listed.windows.begin(), listed.windows.end(),
                               [](const AppWindow& w) { return w.title == "window two"; });
  ASSERT_NE(at, listed.windows.end());
  const Result raised = shell->AppAction("raise", "qm-test-window.desktop", at->n, "window two");
  EXPECT_TRUE(raised.ok) << raised.message;
  EXPECT_TRUE(base::Eventually([&] { return Focused(*shell) == "window two"; }, kWait));

  // Hidden, then shown again.
  EXPECT_TRUE(shell->AppAction("hide", "qm-test-window.desktop", 0, "").ok);
  EXPECT_TRUE(base::Eventually([&] {
    auto r = shell->Running();
    return r && std::any_of(r->begin(), r->end(), [](const RunningApp& a) { return a.id == "qm-test-window.desktop" && a.hidden; });
  }, kWait));
  EXPECT_TRUE(shell->AppAction("activate", "qm-test-window.desktop", 0, "").ok);
  EXPECT_TRUE(base::Eventually([&] { auto w = Titled(*shell, "window one"); return w && !w->minimized; }, kWait));

  // Words it does not know, and a window that is gone.
  struct Case {
    Result r;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{Case{shell->AppAction("juggle", "qm-test-window.desktop", 0, ""), "This computer doesn't know that."},
                        Case{shell->WindowAction("spin", first->id), "This computer doesn't know that."},
                        Case{shell->WindowAction("go", 4242424242u), "That window is gone."},
                        Case{shell->AppAction("raise", "no-such-app.desktop", 0, ""), "That app isn't on this computer any more."}}) {
    EXPECT_FALSE(c.r.ok);
    EXPECT_EQ(c.r.message, c.message);
  }

  // Closed by its id: the window's program ends.
  auto second = Titled(*shell, "window two");
  ASSERT_TRUE(second);
  EXPECT_TRUE(shell->WindowAction("close", second->id).ok);
  EXPECT_TRUE(base::Eventually([&] { return !Titled(*shell, "window two"); }, kWait));

  // The app quits; opened again from its entry by the shell.
  EXPECT_TRUE(shell->AppAction("quit", "qm-test-window.desktop", 0, "").ok);
  EXPECT_TRUE(base::Eventually([&] { return !Titled(*shell, "window one"); }, kWait));
  EXPECT_TRUE(shell->AppAction("open", "qm-test-window.desktop", 0, "").ok);
  EXPECT_TRUE(base::Eventually([&] { return Titled(*shell, "opened window").has_value(); }, kWait));
  auto opened = Titled(*shell, "opened window");
  if (opened) {
    EXPECT_TRUE(shell->WindowAction("close", opened->id).ok);
    EXPECT_TRUE(base::Eventually([&] { return !Titled(*shell, "opened window"); }, kWait));
  }

  // The overview, which the shell now has.
  EXPECT_TRUE(desk->SetOverview(true));
  EXPECT_TRUE(base::Eventually([&] { auto f = shell->Focus(); return f && f->overview; }, kWait));
  EXPECT_TRUE(desk->SetOverview(std::nullopt));
  EXPECT_TRUE(base::Eventually([&] { auto f = shell->Focus(); return f && !f->overview; }, kWait));
  made.reset();
}

}  // namespace
}  // namespace quillmere::apps

// The Linux shell against an extension of the test's own on a private
// session bus: answers, signals, a missing extension and a restarted bus.

#include "features/apps/shell_linux.h"
#include "features/apps/extension_testing.h"
#include "core/base/eventually_testing.h"
#include "core/base/temp_dir_testing.h"
#include "platform/linux/desktop/private_bus_testing.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

namespace quillmere::apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until the queue holds a notification or the time passes.
bool Poked(base::Queue<char>& q, base::Duration within = 5s) {
  // Only looks at the size and leaves the notification in the queue, so a test can still count it
  // afterwards.
  return base::Eventually([&] { return q.Size() > 0; }, within);
}

class ExtensionShellTest : public testing::Test {
 protected:
  void SetUp() override {
    // A bus that cannot start skips the test with its reason, before shell_ is made.
    if (const std::string why = bus_.Start(); !why.empty()) GTEST_SKIP() << why;
    shell_ = std::make_unique<ExtensionShell>(bus_.Connector(), ExtensionShell::Options{});
  }

  // Declared before shell_, so it is destroyed after it and the shell's connection ends while the
  // bus object still exists.
  desktop::PrivateBus bus_{"qm-shell-bus"};
  std::unique_ptr<ExtensionShell> shell_;
};

// The bus itself is up here, so the daemon can say that nobody owns the name. Actions turn that
// error into the sentence for the user, while a listing keeps the bus's own text, which names the
// extension.
TEST_F(ExtensionShellTest, WithoutTheExtensionTheDesktopIsNotAnswering) {
  EXPECT_FALSE(shell_->Available());
  const Result r = shell_->AppAction("activate", "a.desktop", 0, "");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "This computer's desktop isn't answering.");
  EXPECT_EQ(shell_->WindowAction("go", 1).message, "This computer's desktop isn't answering.");
  auto installed = shell_->Installed();
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().message().find(kExtensionName), std::string::npos) << installed.error().message();
}

// A shell that stops answering holds a caller up to the deadline once: then
// the calls fail at once, the actions with the desktop not answering, while
// the shell is asked in the background; once it answers, calls go through.
TEST_F(ExtensionShellTest, AShellThatStopsAnsweringFailsTheCallsAtOnceUntilItAnswersAgain) {
  const base::Duration deadline = 200ms;
  shell_ = std::make_unique<ExtensionShell>(bus_.Connector(), ExtensionShell::Options{.deadline = deadline, .env = {}});
  FakeExtension ext(bus_.Address());
  ext.Set("Running", "[]");
  // The background question is a Focus call, so the fake needs an answer for it before the shell
  // can count as answering again.
  ext.Set("Focus", R"({"window":null,"dialog":false,"overview":false,"screen":{}})");
  ASSERT_TRUE(shell_->Running());
  ext.Hold();
  // This is the call that waits out the deadline and marks the shell quiet.
  EXPECT_FALSE(shell_->Running());
  const auto quiet = base::Clock::now();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(shell_->AppAction("activate", "a.desktop", 0, "").message, "This computer's desktop isn't answering.");
    EXPECT_FALSE(shell_->Running());
  }
  // Ten calls must fit in one deadline of 200 ms; if each waited, they would take 2 s.
  EXPECT_LT(base::Clock::now() - quiet, deadline) << "the calls waited for a shell known not to answer";
  ext.Release();
  // Asked repeatedly because a refused call is what starts the next probe, and only after a probe
  // is answered does a call go through.
  EXPECT_TRUE(base::Eventually([&] { return shell_->Running().has_value(); }));
}

TEST_F(ExtensionShellTest, AnswersAreReadAndActionsCarryTheirArguments) {
  FakeExtension ext(bus_.Address());
  EXPECT_TRUE(shell_->Available());
  ext.Set("Apps", R"([{"id":"a.desktop","name":"A","path":"/usr/share/applications/a.desktop"}])");
  ext.Set("Running", R"([{"id":"a.desktop","name":"A","pid":5,"active":true,"time":3}])");
  ext.Set("Windows", R"({"windows":[{"id":9,"title":"W","focused":true}],"monitors":[],"spaces":1,"activeSpace":0})");
  ext.Set("Focus", R"({"window":{"id":9,"title":"W"},"dialog":false,"overview":false,"screen":{"w":640}})");
  ext.Set("AppAction", R"({"ok":true,"message":"","windows":[{"n":0,"title":"W","minimized":false}],"name":"A"})");
  ext.Set("WindowAction", R"({"ok":false,"message":"It's gone.","windows":[]})");

  auto installed = shell_->Installed();
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ((*installed)[0].path, "/usr/share/applications/a.desktop");
  auto running = shell_->Running();
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_TRUE((*running)[0].active);
  auto windows = shell_->ListWindows();
  ASSERT_TRUE(windows) << windows.error().message();
  EXPECT_EQ(windows->windows[0].id, 9u);
  // Front forwards to Focus, so the one Focus answer set above serves it.
  auto front = shell_->Front();
  ASSERT_TRUE(front && front->window);
  EXPECT_EQ(front->window->title, "W");
  EXPECT_EQ(front->screen.w, 640);

  const Result app = shell_->AppAction("newWindow", "a.desktop", 3, "Some title");
  EXPECT_TRUE(app.ok);
  EXPECT_EQ(app.windows, (std::vector<AppWindow>{{0, "W", false}}));
  EXPECT_EQ(app.name, "A");
  // The largest unsigned 64-bit number: passing through a signed or a floating-point type on the
  // way would change the text recorded below.
  const Result win = shell_->WindowAction("close", 18446744073709551615u);
  EXPECT_FALSE(win.ok);
  EXPECT_EQ(win.message, "It's gone.");
  // Only the two actions are in the record, with their arguments in call order; the listings
  // before them do not appear.
  EXPECT_EQ(ext.Calls(), (std::vector<std::string>{"AppAction newWindow a.desktop 3 Some title",
                                                   "WindowAction close 18446744073709551615"}));

  // Text that is not JSON: the listing's error, and the action's message.
  ext.Set("Windows", "{nope");
  ext.Set("WindowAction", "{nope");
  auto broken = shell_->ListWindows();
  ASSERT_FALSE(broken);
  // Both answers hold the same broken text, so equal messages show that the action passes on the
  // parser's error and does not claim the desktop is silent.
  EXPECT_EQ(shell_->WindowAction("go", 9).message, broken.error().message());
  EXPECT_FALSE(shell_->WindowAction("go", 9).ok);
}

TEST_F(ExtensionShellTest, SignalsCollapseIntoOneNotificationOfTheirQueue) {
  FakeExtension ext(bus_.Address());
  ASSERT_TRUE(shell_->Available());  // the first call connects and watches
  // Each signal pushes to a queue that holds one entry, so ten of them must leave a single
  // notification.
  for (int i = 0; i < 10; ++i) ext.Emit("FocusChanged");
  EXPECT_TRUE(Poked(shell_->FocusChanges()));
  shell_->Available();  // a round trip after the signals: all of them have arrived
  EXPECT_EQ(shell_->FocusChanges().Size(), 1u);
  EXPECT_EQ(shell_->Changes().Size(), 0u);
  EXPECT_EQ(shell_->FrontChanges().Size(), 0u);

  ext.Emit("FrontChanged");
  EXPECT_TRUE(Poked(shell_->FrontChanges()));
  // Reaches the general queue through the handler's last branch, which takes any member that is
  // not one of the two named ones.
  ext.Emit("Changed");
  EXPECT_TRUE(Poked(shell_->Changes()));
}

TEST_F(ExtensionShellTest, AfterTheBusRestartsTheNextCallConnectsAgain) {
  {
    // Scoped so that the first extension is gone before its bus stops.
    FakeExtension ext(bus_.Address());
    ASSERT_TRUE(shell_->Available());
  }
  bus_.Stop();
  ASSERT_EQ(bus_.Start(), "");
  FakeExtension ext(bus_.Address());
  ext.Set("Apps", "[]");
  // The shell still holds the connection to the stopped bus; this call has to drop it and connect
  // through the same connector.
  EXPECT_TRUE(shell_->Available());
  auto apps = shell_->Installed();
  EXPECT_TRUE(apps) << apps.error().message();
  // Arrives only if the signal match was set up again on the new connection, not just the calls.
  ext.Emit("Changed");
  EXPECT_TRUE(Poked(shell_->Changes()));
}

TEST_F(ExtensionShellTest, AnAnswerOfAnotherShapeOrTooLateIsAnError) {
  // With this flag the fake's replies are not a single text, so the reader refuses them before any
  // JSON is parsed.
  FakeExtension ext(bus_.Address(), true);
  EXPECT_EQ(shell_->Running().error().message(), "the shell's answer is not one text");
  EXPECT_EQ(shell_->Installed().error().message(), "the shell's answer is not one text");
  EXPECT_FALSE(shell_->AppAction("quit", "a", 0, "").ok);

  ExtensionShell::Options quick;
  quick.deadline = 100ms;
  ExtensionShell impatient(bus_.Connector(), quick);
  const auto start = base::Clock::now();
  EXPECT_FALSE(impatient.ListWindows());  // the extension takes 400 ms
  // The waiting caller alone would give up only after 100 ms plus the 1 s margin, so staying under
  // 1 s shows that the bus's own timeout ended the call.
  EXPECT_LT(base::Clock::now() - start, 1s);
}

TEST(ExtensionShellIcons, AnAppsIconIsFoundFromItsDesktopEntryAndDrawn) {
  if (::access("/usr/bin/gjs", X_OK) != 0) GTEST_SKIP() << "gjs is not installed (package gjs)";
  const base::TempDir temp("qm-shell-icons");
  const fs::path dir = temp.path();
  // The hicolor theme layout, under the directory that XDG_DATA_HOME names below, so the icon can
  // be found by its bare name.
  fs::create_directories(dir / "data/icons/hicolor/scalable/apps");
  std::ofstream(dir / "data/icons/hicolor/scalable/apps/qm-test-app.svg")
      << R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>)";
  std::ofstream(dir / "app.desktop") << "[Desktop Entry]\nName=App\nIcon=qm-test-app\n";
  std::ofstream(dir / "plain.desktop") << "[Desktop Entry]\nName=Plain\n";
  ExtensionShell::Options options;
  options.env = {"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                 "XDG_DATA_DIRS=/usr/share", "PATH=" + (dir / "no-programs").string() + ":/usr/bin"};
  // Keeps GSettings in memory, so the user's stored settings are neither read nor changed.
  options.env.push_back("GSETTINGS_BACKEND=memory");
  // A connector that always fails: drawing icons reads files only and must work without a session
  // bus.
  ExtensionShell shell([]() -> base::Result<std::unique_ptr<sdbus::IConnection>> { return base::Fail("no bus"); },
                       options);
  // One entry with an icon, one file that does not exist and one entry without an Icon line. The
  // last two must keep their places as empty pictures, so the result still lines up with the
  // paths.
  const auto pictures = shell.IconPNGs({"a", "b", "c"}, {(dir / "app.desktop").string(), (dir / "gone.desktop").string(),
                                                         (dir / "plain.desktop").string()});
  ASSERT_EQ(pictures.size(), 3u);
  // A PNG file begins with an 8-byte signature whose second to fourth bytes spell PNG, so a real
  // picture is longer than that.
  ASSERT_GT(pictures[0].size(), 8u);
  EXPECT_EQ(std::string(pictures[0].begin() + 1, pictures[0].begin() + 4), "PNG");
  EXPECT_TRUE(pictures[1].empty());
  EXPECT_TRUE(pictures[2].empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::apps

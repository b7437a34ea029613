// The built program's apps and windows on Linux: `run` serves a paired phone
// the windows and apps its desktop session's shell extension lists (here a
// stand-in of the test's own on the session's bus, describing the window the
// test opened there), draws the app's icon, reports the kind of work in
// front, and passes the phone's window action to the extension.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/extension_testing.h"
#include "apps/service.h"
#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/format.h"
#include "cmd/quillmere-host/program_testing.h"
#include "desktop/session_testing.h"
#include "host/kinds.h"
#include "host/phone_testing.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reaped;
using testing::Wait;

TEST(ProgramApps, APhoneListsTheSessionsWindowAndAppWithItsIconHearsTheWorkKindAndGoesToTheWindow) {
  const fs::path dir = testing::FreshFolder("qm-program-apps");
  const fs::path data = dir / "data";
  const int port = testing::FreePort();
  const pid_t host = testing::StartDesktopHost(dir, data, port);
  Reaped reaped{host};
  const auto session = testing::AwaitSession(host, dir);
  if (session.cannot_start) GTEST_SKIP() << session.log;
  ASSERT_FALSE(session.runtime.empty()) << session.log;
  const std::string bus = "unix:path=" + session.runtime + "/bus";
  const std::vector<std::string> env = testing::SessionEnv(session.runtime);
  desktop::Client window({"/usr/bin/python3", QM_LINUXSCREEN_TESTDATA "/window.py"}, env);
  ASSERT_FALSE(window.Await("ready", 20s).empty()) << "the window did not show";

  // The app's desktop entry names its icon by path.
  const fs::path icon = dir / "icon.svg";
  std::ofstream(icon) << R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">)"
                      << R"(<rect width="64" height="64" fill="#00ff00"/></svg>)";
  const fs::path entry = dir / "qm-test-window.desktop";
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Test window\nExec=python3\nIcon=" << icon.string()
                       << "\n";
  const std::string pid = std::to_string(window.Pid());
  auto extension = std::make_unique<apps::FakeExtension>(bus);
  apps::FakeExtension& ext = *extension;
  ext.Set("Windows", R"({"windows":[{"id":77,"pid":)" + pid +
                         R"(,"app":"qm-test-window.desktop","appName":"Test window","title":"quillmere test window",)"
                         R"("x":0,"y":0,"w":640,"h":480,"monitor":0,"space":0,"minimized":false,"focused":true}],)"
                         R"("monitors":[{"x":0,"y":0,"w":640,"h":480,"primary":true}],"spaces":1,"activeSpace":0})");
  ext.Set("Running", R"([{"id":"qm-test-window.desktop","name":"Test window","path":")" + entry.string() +
                         R"(","pid":)" + pid + R"(,"active":true,"hidden":false,"time":1}])");
  // In front, as the work kind sees it: a terminal.
  ext.Set("Focus", R"({"window":{"id":78,"pid":)" + pid +
                       R"(,"app":"org.gnome.Terminal.desktop","appName":"Terminal","title":"~"},"dialog":false,)"
                       R"("overview":false,"screen":{"x":0,"y":0,"w":640,"h":480,"primary":true}})");
  ext.Set("WindowAction", R"({"ok":true,"message":"","windows":[]})");

  auto phone = testing::PairedPhone(dir, data, port, 0x44);
  ASSERT_TRUE(phone);
  auto hello = phone->Next();
  ASSERT_EQ(hello->kind, host::kHello);
  const auto caps = base::ParseJson(base::AsText(hello->payload())).value()["caps"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "windows"), caps.end()) << caps.dump();
  phone->Send(host::kClientInfo, R"({"name":"Phone","maxPixels":2088960,"work":2})");
  auto work = phone->NextOf(host::kWorkKind, 10s);
  ASSERT_TRUE(work) << phone->last_error.message();
  EXPECT_EQ(base::AsText(work->payload()), R"({"app":"gnome-terminal","kind":"terminal"})");

  phone->Send(apps::kWatchWindows, "{}");
  auto list = phone->NextOf(apps::kWindowList, 10s);
  ASSERT_TRUE(list) << phone->last_error.message();
  const std::string windows = std::string(base::AsText(list->payload()));
  EXPECT_NE(windows.find("quillmere test window"), std::string::npos) << windows;
  EXPECT_NE(windows.find("\"pid\":" + pid), std::string::npos) << windows;

  phone->Send(apps::kWatchApps, "{}");
  auto running = phone->NextOf(apps::kRunningApps, 10s);
  ASSERT_TRUE(running) << phone->last_error.message();
  EXPECT_NE(std::string(base::AsText(running->payload())).find("\"bundleId\":\"qm-test-window.desktop\""),
            std::string::npos);
  auto picture = phone->NextOf(apps::kIcon, 30s);
  ASSERT_TRUE(picture) << "no icon: " << phone->last_error.message();
  const std::string rec(base::AsText(picture->payload()));
  ASSERT_GT(rec.size(), 2u);
  const size_t key = (size_t(uint8_t(rec[0])) << 8) | uint8_t(rec[1]);
  EXPECT_EQ(rec.substr(2, 23), "qm-test-window.desktop@");
  EXPECT_EQ(rec.substr(2 + key, 4), "\x89PNG");

  phone->Send(apps::kGoToWindow, R"({"id":77})");
  const std::string go = "WindowAction go 77";
  EXPECT_TRUE(base::Eventually([&] {
    const auto calls = ext.Calls();
    return std::find(calls.begin(), calls.end(), go) != calls.end();
  }, 5s));

  phone.reset();
  extension.reset();  // before its bus goes with the host
  kill(host, SIGINT);
  EXPECT_EQ(Wait(host, 20s), 0);
  reaped.pid = 0;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::cmd

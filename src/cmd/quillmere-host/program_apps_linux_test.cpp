// The built program's apps and windows on Linux: `run` starts GNOME Shell
// with the program's own extension, and a paired phone is served the windows
// and apps of the session (a terminal-like window of the desktop tests' GTK
// program, holding a stand-in agent, and a second window), the app's icon,
// the kind of work and the agent in front, and brings a window forward.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "cmd/quillmere-host/program_testing.h"
#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/temp_dir_testing.h"
#include "core/protocol/kinds.h"
#include "features/apps/service.h"
#include "features/apps/shell_linux.h"
#include "host/phone_testing.h"
#include "platform/linux/desktop/session_testing.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: GNOME Shell and the program on a loaded machine.
constexpr base::Duration kWait = 30s;

TEST(ProgramApps, APhoneSeesTheShellsWindowsAppsIconWorkKindAndAgentAndGoesToAWindow) {
  const base::TempDir temp("qm-program-apps");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data";
  // The terminal's entry, with its icon by path, where the shell looks for apps.
  fs::create_directories(dir / "share/applications");
  fs::create_directories(dir / "project");
  const fs::path icon = dir / "icon.svg";
  std::ofstream(icon) << R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">)"
                      << R"(<rect width="64" height="64" fill="#00ff00"/></svg>)";
  std::ofstream(dir / "share/applications/org.gnome.Terminal.desktop")
      << "[Desktop Entry]\nType=Application\nName=Terminal\nExec=false\nIcon=" << icon.string() << "\n";
  const int port = testing::FreePort();
  const pid_t host =
      testing::StartDesktopHost(dir, data, port, {"XDG_DATA_DIRS=" + (dir / "share").string() + ":/usr/share"});
  testing::Reaped reaped{host};
  const auto session = testing::AwaitSession(host, dir);
  if (session.cannot_start) GTEST_SKIP() << session.log;
  ASSERT_FALSE(session.runtime.empty()) << session.log;
  const std::string log = testing::HostLog(dir);
  if (log.find("a GNOME Shell session") == std::string::npos) {
    // The project's scripts install GNOME Shell: CI must run this.
    if (std::getenv("CI") != nullptr) FAIL() << "the host ran no GNOME Shell: " << log;
    GTEST_SKIP() << "gnome-shell is not installed (package gnome-shell)";
  }
  const std::string bus = "unix:path=" + session.runtime + "/bus";
  std::vector<std::string> env = testing::SessionEnv(session.runtime);
  env.push_back("QM_WINDOW_APP_ID=org.gnome.Terminal");
  env.push_back("QM_WINDOW_AGENT=" + (dir / "project").string());
  desktop::Client terminal({"/usr/bin/python3", QM_LINUXSCREEN_TESTDATA "/window.py", "terminal window"}, env);
  ASSERT_FALSE(terminal.Await("ready", kWait).empty()) << "the window did not show";
  const std::string pid = std::to_string(terminal.Pid());
  // A window says it is ready before the shell has put it in front: the phone links once it is, so the first work
  // kind and agent it hears are the terminal's.
  apps::ExtensionShell shell(
      [bus]() -> base::Result<std::unique_ptr<sdbus::IConnection>> {
        try {
          return sdbus::createSessionBusConnectionWithAddress(bus);
        } catch (const sdbus::Error& e) {
          return base::Fail(e.getMessage());
        }
      },
      {});
  auto in_front = [&] {
    auto f = shell.Focus();
    return f && f->window ? f->window->title : std::string();
  };
  ASSERT_TRUE(base::Eventually([&] { return in_front() == "terminal window"; }, kWait));

  auto phone = testing::PairedPhone(dir, data, port, 0x44);
  ASSERT_TRUE(phone);
  auto hello = phone->Next();
  ASSERT_EQ(hello->kind, protocol::kHello);
  const auto caps = base::ParseJson(base::AsText(hello->payload())).value()["caps"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "windows"), caps.end()) << caps.dump();
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","maxPixels":2088960,"work":2,"agents":1})");
  // The work kind and the agent's context come in either order.
  auto first = phone->NextOfEach({protocol::kWorkKind, protocol::kAgentContext}, kWait);
  ASSERT_TRUE(first.contains(protocol::kWorkKind)) << phone->last_error.message();
  EXPECT_EQ(base::AsText(first.at(protocol::kWorkKind).payload()), R"({"app":"gnome-terminal","kind":"terminal"})");
  ASSERT_TRUE(first.contains(protocol::kAgentContext)) << phone->last_error.message();
  const auto& agent = first.at(protocol::kAgentContext);
  auto context = base::ParseJson(base::AsText(agent.payload()));
  ASSERT_TRUE(context) << base::AsText(agent.payload());
  EXPECT_EQ((*context)["tool"], "claude-code") << context->dump();
  EXPECT_EQ((*context)["dir"], "project") << context->dump();

  phone->Send(protocol::kWatchWindows, "{}");
  auto list = phone->NextOf(protocol::kWindowList, kWait);
  ASSERT_TRUE(list) << phone->last_error.message();
  const std::string windows = std::string(base::AsText(list->payload()));
  EXPECT_NE(windows.find("terminal window"), std::string::npos) << windows;
  EXPECT_NE(windows.find("\"pid\":" + pid), std::string::npos) << windows;

  phone->Send(protocol::kWatchApps, "{}");
  auto running = phone->NextOf(protocol::kRunningApps, kWait);
  ASSERT_TRUE(running) << phone->last_error.message();
  EXPECT_NE(std::string(base::AsText(running->payload())).find("\"bundleId\":\"org.gnome.Terminal.desktop\""),
            std::string::npos)
      << base::AsText(running->payload());
  auto picture = phone->NextOf(protocol::kIcon, kWait);
  ASSERT_TRUE(picture) << "no icon: " << phone->last_error.message();
  const std::string rec(base::AsText(picture->payload()));
  ASSERT_GT(rec.size(), 2u);
  const size_t key = (size_t(uint8_t(rec[0])) << 8) | uint8_t(rec[1]);
  EXPECT_EQ(rec.substr(2, 27), "org.gnome.Terminal.desktop@");
  EXPECT_EQ(rec.substr(2 + key, 4), "\x89PNG");

  // A second window comes in front; the phone brings the terminal forward again.
  std::vector<std::string> other_env = testing::SessionEnv(session.runtime);
  desktop::Client other({"/usr/bin/python3", QM_LINUXSCREEN_TESTDATA "/window.py", "other window"}, other_env);
  ASSERT_FALSE(other.Await("ready", kWait).empty()) << "the second window did not show";
  ASSERT_TRUE(base::Eventually([&] { return in_front() == "other window"; }, kWait));
  auto ws = shell.ListWindows();
  ASSERT_TRUE(ws) << ws.error().message();
  uint64_t id = 0;
  for (const auto& w : ws->windows) {
    if (w.title == "terminal window") id = w.id;
  }
  ASSERT_NE(id, 0u);
  phone->Send(protocol::kGoToWindow, base::Sprintf(R"({"id":%d})", int64_t(id)));
  EXPECT_TRUE(base::Eventually([&] { return in_front() == "terminal window"; }, kWait));

  phone.reset();
  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, kWait), 0);
  reaped.pid = 0;
}

}  // namespace
}  // namespace quillmere::cmd

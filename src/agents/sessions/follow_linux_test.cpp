// Following a session's window for real: a headless GNOME Shell session with
// two monitors, the desktop tests' window filling the one that is not the
// primary with a stand-in agent under it, and a phone that watches the
// picture focusing that session.

#include <filesystem>

#include <gtest/gtest.h>

#include "agents/sessions/actor.h"
#include "agents/sessions/feature.h"
#include "agents/sessions/feature_testing.h"
#include "agents/sessions/tmux_testing.h"
#include "core/base/eventually_testing.h"
#include "core/protocol/kinds.h"
#include "features/apps/fake_focus.h"
#include "features/apps/shell.h"
#include "host/decoder_testing.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "platform/linux/desktop/session_testing.h"
#include "platform/linux/linuxscreen/linuxscreen.h"
#include "platform/linux/linuxscreen/window_testing.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libpipewire\nleak:libspa\n"; }

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: GNOME Shell on a loaded machine.
constexpr base::Duration kWait = 30s;

TEST(FollowSession, FocusingASessionOnTheSecondMonitorShowsThePhoneThatMonitor) {
  QM_START_DESKTOP(desk, linuxscreen::testing::TwoMonitors());
  std::shared_ptr<apps::Shell> shell;
  apps::Windows monitors;
  size_t side = 0;
  ASSERT_NO_FATAL_FAILURE(linuxscreen::testing::SideMonitor(desk, kWait, shell, monitors, side));
  if (IsSkipped()) return;

  host::DataFolder folder;
  ASSERT_TRUE(folder.OpenData("qm-follow-session", "data"));
  const fs::path project = folder.dir() / "shop-api", home = folder.dir() / "home";
  fs::create_directories(project);
  fs::create_directories(home);
  fs::create_directories(folder.dir() / "data" / "agent-hooks");
  auto env = desk->AppEnv();
  env.push_back("GDK_BACKEND=wayland");
  env.push_back("QM_WINDOW_MONITOR=" + std::to_string(side));
  env.push_back("QM_WINDOW_AGENT=" + project.string());
  desktop::Client window({"/usr/bin/python3", QM_LINUXSCREEN_TESTDATA "/window.py", "shop-api"}, env);
  ASSERT_FALSE(window.Await("ready", kWait).empty()) << "the test window did not show";

  auto scr = linuxscreen::New(desk);
  ASSERT_TRUE(scr) << scr.error().message();
  host::Config hcfg;
  hcfg.name = "Desk";
  hcfg.threads = 2;
  hcfg.waits.silence = 60s;
  auto host = host::Host::NewOn(folder.store(), *scr, hcfg);
  // The focus in front is not what a session's focus reads: it finds the
  // session's window among the shell's and brings it forward.
  auto actor = agents::sessions::TmuxActor();
  actor->desktop = agents::sessions::Feature::DesktopOf(shell, std::make_shared<apps::FakeFocus>());
  auto service = testing::ServiceIn(project, home, folder.dir() / "data" / "agent-hooks", actor,
                                            testing::QuickPace(), agents::sessions::Feature::WindowsOf(shell));
  host->AddFeature(std::make_shared<agents::sessions::Feature>(service, nullptr));
  ASSERT_TRUE(host->Listen("127.0.0.1:0"));

  auto phone = host::PairedPhone(folder.store(), host->ListeningPort(), 47);
  ASSERT_TRUE(phone);
  phone->Send(protocol::kClientInfo,
              R"({"name":"Phone","maxPixels":2088960,"localCursor":true,"displays":true,"agentSessions":1})");
  // The primary monitor is shown first, without the window. The session's
  // listing may come before the stream's first picture or after it.
  std::optional<base::Json> listed;
  host::PictureDecoder dec;
  ASSERT_TRUE(host::NextPicture(*phone, dec, kWait, {}, [&](const wire::Opened& r) {
    if (!listed && r.kind == protocol::kAgentSessions) listed = testing::SessionIn(r, "shop-api");
  })) << "no first picture";
  if (!listed) listed = testing::ListedSession(*phone, "shop-api", [](const base::Json&) { return true; });
  ASSERT_TRUE(listed) << "the stand-in agent under the window was not listed";
  ASSERT_TRUE(dec.Pixel(320, 120));
  EXPECT_FALSE(linuxscreen::testing::ShowsWindow(dec)) << "the window shows on the primary monitor";

  phone->Send(protocol::kAgentRequest,
              R"({"op":"focus","id":")" + std::string((*listed)["id"]) + R"(","show":true})");
  std::optional<base::Json> result;
  bool moved = false;
  while (!result || !moved) {
    auto r = phone->Next(kWait);
    ASSERT_TRUE(r) << (result ? "the phone was not shown the window's monitor" : "the focus was not answered");
    auto j = base::ParseJson(base::AsText(r->payload()));
    if (r->kind == protocol::kAgentResult) result = j.value();
    if (r->kind == protocol::kDisplayList && j) {
      for (const auto& d : (*j)["displays"]) {
        if (d["id"] == (*j)["showing"]) moved = d["x"] == monitors.monitors[side].x;
      }
    }
  }
  EXPECT_EQ(result->value("ok", false), true) << result->dump();
  // The window fills the picture now.
  EXPECT_TRUE(linuxscreen::testing::WindowPictured(*phone, dec, kWait)) << "the followed monitor's window never showed";
  phone.reset();
  host->Close();
  host.reset();
  service.reset();
}

}  // namespace
}  // namespace quillmere::agents::sessions

// Following a session's window for real: a headless GNOME Shell session with
// two monitors, the desktop tests' window filling the one that is not the
// primary with a stand-in agent under it, and a phone that watches the
// picture focusing that session.

#include <filesystem>

#include <gtest/gtest.h>

#include "agents/fake_focus.h"
#include "agents/sessions/actor.h"
#include "agents/sessions/feature.h"
#include "agents/sessions/feature_testing.h"
#include "agents/sessions/tmux_testing.h"
#include "apps/shell.h"
#include "base/eventually_testing.h"
#include "desktop/session_testing.h"
#include "host/decoder_testing.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "linuxscreen/linuxscreen.h"
#include "protocol/kinds.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libpipewire\nleak:libspa\n"; }

namespace quillmere::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: GNOME Shell on a loaded machine.
constexpr base::Duration kWait = 30s;

TEST(FollowSession, FocusingASessionOnTheSecondMonitorShowsThePhoneThatMonitor) {
  desktop::Config cfg = desktop::TestConfig(640, 480, 30);
  cfg.monitors = 2;
  QM_START_DESKTOP(desk, cfg);
  if (!desk->HasShell()) {
    if (std::getenv("CI") != nullptr) FAIL() << "gnome-shell is not installed";
    GTEST_SKIP() << "gnome-shell is not installed (package gnome-shell)";
  }
  std::shared_ptr<apps::Shell> shell = apps::NewSystemShell(desk);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(base::Eventually([&] { return shell->Available(); }, kWait)) << "the extension never owned its name";
  auto monitors = shell->ListWindows();
  ASSERT_TRUE(monitors) << monitors.error().message();
  ASSERT_EQ(monitors->monitors.size(), 2u);
  const size_t side = monitors->monitors[0].primary ? 1 : 0;

  DataFolder folder;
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
  Config hcfg;
  hcfg.name = "Desk";
  hcfg.threads = 2;
  hcfg.waits.silence = 60s;
  auto host = Host::NewOn(folder.store(), *scr, hcfg);
  // The focus in front is not what a session's focus reads: it finds the
  // session's window among the shell's and brings it forward.
  auto actor = agents::sessions::TmuxActor();
  actor->desktop = agents::sessions::Feature::DesktopOf(shell, std::make_shared<agents::FakeFocus>());
  auto service = agents::testing::ServiceIn(project, home, folder.dir() / "data" / "agent-hooks", actor,
                                            agents::testing::QuickPace(), agents::sessions::Feature::WindowsOf(shell));
  host->AddFeature(std::make_shared<agents::sessions::Feature>(service, nullptr));
  ASSERT_TRUE(host->Listen("127.0.0.1:0"));

  auto phone = PairedPhone(folder.store(), host->ListeningPort(), 47);
  ASSERT_TRUE(phone);
  phone->Send(protocol::kClientInfo,
              R"({"name":"Phone","maxPixels":2088960,"localCursor":true,"displays":true,"agentSessions":1})");
  auto listed = agents::testing::ListedSession(*phone, "shop-api", [](const base::Json&) { return true; });
  ASSERT_TRUE(listed) << "the stand-in agent under the window was not listed";
  // The primary monitor is shown first, without the window.
  PictureDecoder dec;
  ASSERT_TRUE(NextPicture(*phone, dec, kWait)) << "no first picture";
  auto px = dec.Pixel(320, 120);
  ASSERT_TRUE(px);
  EXPECT_FALSE((*px)[1] > 170 && (*px)[2] > 170) << "the window shows on the primary monitor";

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
        if (d["id"] == (*j)["showing"]) moved = d["x"] == monitors->monitors[side].x;
      }
    }
  }
  EXPECT_EQ(result->value("ok", false), true) << result->dump();
  // The window fills the picture now.
  EXPECT_TRUE(NextPicture(*phone, dec, kWait, [&] {
    auto p = dec.Pixel(320, 120);
    return p && (*p)[1] > 170 && (*p)[2] > 170;
  })) << "the followed monitor's window never showed";
  phone.reset();
  host->Close();
  host.reset();
  service.reset();
}

}  // namespace
}  // namespace quillmere::host

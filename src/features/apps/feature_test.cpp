// The apps and windows of the computer through the host, end to end: a phone
// lists them and acts on them; a phone that does not control the computer
// may look but not act.

#include "features/apps/feature.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/protocol/kinds.h"
#include "features/apps/fake_shell.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"

namespace quillmere::apps {
namespace {

using namespace std::chrono_literals;
using base::Eventually;

// The fake shell is filled before the service and host exist, so the first lists the phone gets
// already hold the app and its window.
TEST(AppsFeature, APhoneListsAppsAndWindowsAndActsOnThemOnlyWhileItControlsTheComputer) {
  host::DataFolder data;
  ASSERT_TRUE(data.OpenData("qm-appsfeature"));
  auto shell = std::make_shared<apps::FakeShell>();
  shell->running = {{"term", "Terminal", "", 10, true, false, 1}};
  shell->app_windows["term"] = {{0, "build", false}};
  shell->windows.monitors = {{0, 0, 800, 600, true}};
  apps::Window w;
  w.id = 42;
  w.pid = 10;
  w.app = "term";
  w.app_name = "Terminal";
  w.title = "build";
  w.monitor = 0;
  shell->windows.windows = {w};
  auto service = std::make_shared<apps::Service>(shell);
  {
    auto host = data.ListeningHost(std::make_shared<apps::Feature>(service));
    ASSERT_TRUE(host);
    auto phone = host::PairedPhone(data.store(), host->ListeningPort(), 1);
    ASSERT_TRUE(phone);
    // Feature::Caps gives this word only while the service is ready, so finding it shows that the
    // fake shell was accepted by the time the phone linked.
    EXPECT_NE(phone->hello.find("\"windows\""), std::string::npos);
    phone->Send(protocol::kClientInfo, R"({"name":"Pixel"})");
    ASSERT_TRUE(Eventually([&] { return host->Streaming(); }));  // it watches, so it controls
    auto bystander = host::PairedPhone(data.store(), host->ListeningPort(), 2);  // linked, never introduced
    ASSERT_TRUE(bystander);

    // One request brings two records, the running apps and then the front app's windows. The
    // latter come from app_windows, by way of the shell's "windows" action, not from the window
    // list set above.
    phone->Send(protocol::kWatchApps, "{}");
    auto rec = phone->NextOf(protocol::kRunningApps);
    ASSERT_TRUE(rec);
    EXPECT_EQ(base::AsText(rec->payload()),
              R"([{"active":true,"bundleId":"term","hidden":false,"iconKey":"","name":"Terminal","pid":10}])");
    rec = phone->NextOf(protocol::kFrontWindows);
    ASSERT_TRUE(rec);
    EXPECT_EQ(base::AsText(rec->payload()),
              R"({"bundleId":"term","name":"Terminal","pid":10,"windows":[{"n":0,"title":"build","minimized":false}]})");

    // Both may look.
    for (host::Phone* p : {phone.get(), bystander.get()}) {
      p->Send(protocol::kWatchWindows);
      rec = p->NextOf(protocol::kWindowList);
      ASSERT_TRUE(rec);
      EXPECT_NE(base::AsText(rec->payload()).find(R"("id":42,)"), std::string::npos);
    }

    // Only the controlling phone acts.
    bystander->Send(0x87, R"({"bundleId":"term"})");
    // The refusal is a reply, not silence, and it carries the app's name although the request gave
    // only its id.
    rec = bystander->NextOf(protocol::kActionResult);
    ASSERT_TRUE(rec);
    EXPECT_EQ(base::AsText(rec->payload()),
              R"({"logged":false,"message":"Only the phone that controls the computer can do that.","name":"Terminal","ok":false,"op":"quit"})");
    // No reply is awaited for this close. Had it been carried out, it would show as an extra entry
    // in the list compared below.
    bystander->Send(protocol::kCloseWindow, R"({"id":42})");
    phone->Send(0x84, R"({"bundleId":"term"})");
    rec = phone->NextOf(protocol::kActionResult);
    ASSERT_TRUE(rec);
    EXPECT_EQ(base::AsText(rec->payload()), R"({"logged":false,"name":"Terminal","ok":true,"op":"activate"})");
    phone->Send(protocol::kCloseWindow, R"({"id":42})");
    // The phone's close is not confirmed by a reply here, so the test waits until the fake has
    // noted it next to the activate.
    ASSERT_TRUE(Eventually([&] { return shell->Actions().size() == 2; }));
    service->Sync();
    // Exact in content and order: neither the bystander's quit nor its close may have left an
    // entry.
    EXPECT_EQ(shell->Actions(), (std::vector<apps::FakeShell::Action>{{"activate", "term", 0, "", 0},
                                                                      {"close", "", 0, "", 42}}));

    // A link's end lets go of its subscriptions: a change reaches only the phone left.
    bystander.reset();
    {
      // The service may list windows on another thread, so the title changes under the shell's own
      // lock. Changed comes after it, so that a listing made for the poke finds the new title.
      std::lock_guard lock(shell->mu_);
      shell->windows.windows[0].title = "done";
    }
    shell->Changed();
    // The phone asked to watch the windows earlier, so the new list arrives without another
    // request.
    rec = phone->NextOf(protocol::kWindowList);
    ASSERT_TRUE(rec);
    EXPECT_NE(base::AsText(rec->payload()).find(R"("title":"done")"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillmere::apps

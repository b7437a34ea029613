// The apps and windows of the Windows desktop through the host, end to end:
// a phone lists a real window of the test's own, brings it forward and
// closes it, through the Windows shell.

#include <winsock2.h>  // before windows.h: the host's headers bring the sockets
#include <windows.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/protocol/kinds.h"
#include "features/apps/feature.h"
#include "features/apps/shell.h"
#include "features/apps/test_window.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"

namespace quillmere::apps {
namespace {

using namespace std::chrono_literals;
using base::Eventually;

TEST(AppsWindows, APhoneListsGoesToAndClosesARealWindow) {
  host::DataFolder data;
  ASSERT_TRUE(data.OpenData("qm-appswindows"));
  apps::TestWindow win(L"Phone's window");
  const std::string id = std::to_string(win.id());
  {
    auto host = data.ListeningHost(std::make_shared<apps::Feature>(std::make_shared<apps::Service>(apps::NewSystemShell(nullptr))));
    ASSERT_TRUE(host);
    auto phone = host::PairedPhone(data.store(), host->ListeningPort(), 1);
    ASSERT_TRUE(phone);
    phone->Send(protocol::kClientInfo, R"({"name":"Pixel"})");
    ASSERT_TRUE(Eventually([&] { return host->Streaming(); }));  // it watches, so it controls

    phone->Send(protocol::kWatchWindows);
    auto rec = phone->NextOf(protocol::kWindowList);
    ASSERT_TRUE(rec);
    const std::string list(base::AsText(rec->payload()));
    EXPECT_NE(list.find("\"id\":" + id + ","), std::string::npos) << list;
    EXPECT_NE(list.find(R"("title":"Phone's window")"), std::string::npos) << list;

    phone->Send(protocol::kGoToWindow, "{\"id\":" + id + "}");
    EXPECT_TRUE(Eventually([&] { return GetForegroundWindow() == win.hwnd(); }));
    phone->Send(protocol::kCloseWindow, "{\"id\":" + id + "}");
    EXPECT_TRUE(Eventually([&] { return !IsWindow(win.hwnd()); }));
  }
}

}  // namespace
}  // namespace quillmere::apps

// The apps and windows of the Windows desktop through the host, end to end:
// a phone lists a real window of the test's own, brings it forward and
// closes it, through the Windows shell.

#include <winsock2.h>  // before windows.h: the host's headers bring the sockets
#include <windows.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "apps/shell.h"
#include "apps/test_window.h"
#include "host/apps_feature.h"
#include "host/host.h"
#include "host/kinds.h"
#include "host/phone_testing.h"
#include "screen/fake_screen.h"

namespace quillmere::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class Fn>
bool Eventually(Fn fn) {
  for (int i = 0; i < 300; ++i) {
    if (fn()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return fn();
}

TEST(AppsWindows, APhoneListsGoesToAndClosesARealWindow) {
  const fs::path dir = fs::temp_directory_path() / ("qm-appswindows-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(dir);
  auto store = store::Store::Open(dir.string());
  ASSERT_TRUE(store);
  (*store)->Offer();
  apps::TestWindow win(L"Phone's window");
  const std::string id = std::to_string(win.id());
  {
    auto host = Host::NewOn(**store, std::make_shared<screen::FakeScreen>(), {});
    host->AddFeature(std::make_shared<AppsFeature>(std::make_shared<apps::Service>(apps::NewSystemShell(nullptr))));
    ASSERT_TRUE(host->Listen("127.0.0.1:0"));
    auto phone = PairedPhone(**store, host->ListeningPort(), 1);
    ASSERT_TRUE(phone);
    phone->Send(kClientInfo, R"({"name":"Pixel"})");
    ASSERT_TRUE(Eventually([&] { return host->Streaming(); }));  // it watches, so it controls

    phone->Send(apps::kWatchWindows);
    auto rec = phone->NextOf(apps::kWindowList);
    ASSERT_TRUE(rec);
    const std::string list(base::AsText(rec->payload()));
    EXPECT_NE(list.find("\"id\":" + id + ","), std::string::npos) << list;
    EXPECT_NE(list.find(R"("title":"Phone's window")"), std::string::npos) << list;

    phone->Send(apps::kGoToWindow, "{\"id\":" + id + "}");
    EXPECT_TRUE(Eventually([&] { return GetForegroundWindow() == win.hwnd(); }));
    phone->Send(apps::kCloseWindow, "{\"id\":" + id + "}");
    EXPECT_TRUE(Eventually([&] { return !IsWindow(win.hwnd()); }));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::host

// The host on this Windows's own screen, as `run` starts it: a paired phone
// asks for the picture, and the stream reaches the encoder. Where Media
// Foundation has no encoder (wine), the phone hears why and the log has the
// encoder's own failure and the ladder's steps.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/log_capture.h"
#include "core/base/wine.h"
#include "core/protocol/kinds.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "platform/windows/winscreen/displays.h"
#include "platform/windows/winscreen/winscreen.h"

namespace quillmere::winscreen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowsHost, APhoneAsksForThePicture) {
  if (Monitors().empty()) GTEST_SKIP() << "no display is attached (wine without an X server?)";
  host::DataFolder data;
  ASSERT_TRUE(data.OpenData("qm-winscreen-host"));
  auto scr = NewWindows();
  ASSERT_TRUE(scr) << scr.error().message();
  base::LogCapture log;
  host::Config cfg;
  cfg.name = "Studio PC";
  cfg.os = "windows";
  auto h = host::Host::NewOn(data.store(), *scr, cfg);
  ASSERT_TRUE(h->Listen("127.0.0.1:0"));
  auto phone = host::PairedPhone(data.store(), h->ListeningPort(), 41);
  ASSERT_TRUE(phone);
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","maxPixels":2088960})");
  bool pictured = false, told = false;
  const auto until = base::Clock::now() + 20s;
  while (base::Clock::now() < until && !pictured && !told) {
    auto r = phone->Next(1s);
    if (!r) continue;
    pictured = r->kind == protocol::kVideoFrame;
    told = r->kind == protocol::kStatus && base::AsText(r->payload()).find("no_video") != std::string::npos;
  }
  EXPECT_TRUE(log.Has("winscreen: ")) << "the stream never started";
  if (!pictured) {
    EXPECT_TRUE(told) << "the phone heard nothing";
    EXPECT_TRUE(log.Has("winscreen: picture: no_start: "));
    EXPECT_TRUE(log.Has("host: encoder: no video features on this system: no H.264 encoder"));
  }
  phone.reset();
  h.reset();
  if (!pictured && base::UnderWine()) GTEST_SKIP() << "wine has no H.264 encoder: the phone was told so";
}

}  // namespace
}  // namespace quillmere::winscreen

// The built program on Linux as a user runs it: `run` starts its own headless
// GNOME session; a window opened in that session shows in the picture a
// paired phone decodes, the phone's typing and click reach the window, and
// the clipboard moves both ways between the phone and the window's app.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/program_testing.h"
#include "core/base/files.h"
#include "core/protocol/kinds.h"
#include "host/decoder_testing.h"
#include "host/phone_testing.h"
#include "platform/linux/desktop/session_testing.h"
#include "platform/linux/linuxscreen/window_testing.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::Reaped;
using testing::Wait;

TEST(ProgramDesktop, APhoneSeesAWindowOfTheSessionTypesIntoItClicksItAndMovesTheClipboard) {
  const fs::path dir = testing::FreshFolder("qm-program-desktop");
  const fs::path data = dir / "data";
  const int port = testing::FreePort();
  ASSERT_GT(port, 0);
  const pid_t host = testing::StartDesktopHost(dir, data, port);
  Reaped reaped{host};
  const auto session = testing::AwaitSession(host, dir);
  if (session.cannot_start) GTEST_SKIP() << session.log;
  ASSERT_FALSE(session.runtime.empty()) << session.log;
  const std::string& runtime = session.runtime;

  // A window in the session, as an app the user starts there.
  const std::vector<std::string> env = testing::SessionEnv(runtime);
  desktop::Client window({"/usr/bin/python3", QM_LINUXSCREEN_TESTDATA "/window.py"}, env);
  ASSERT_FALSE(window.Await("ready", 20s).empty()) << "the window did not show";

  auto phone = testing::PairedPhone(dir, data, port, 0x43);
  ASSERT_TRUE(phone);
  ASSERT_EQ(phone->Next()->kind, protocol::kHello);
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","maxPixels":2088960})");

  host::PictureDecoder dec;
  ASSERT_TRUE(linuxscreen::testing::WindowPictured(*phone, dec, 20s)) << "the window never showed in the picture";
  phone->Send(protocol::kText, "typed");
  EXPECT_FALSE(window.Await("text typed").empty());
  linuxscreen::testing::ClickAt(*phone, 0.5f, 0.25f);
  EXPECT_FALSE(window.Await("click 1").empty());

  // The clipboard both ways: the phone's text is pasted in the session's app,
  // and text copied there reaches the phone.
  phone->Send(protocol::kPhoneClipboard, "from the phone");
  EXPECT_EQ(linuxscreen::testing::PastedInto(window, "from the phone"), "clipboard from the phone");
  window.Say("copy from the session");
  auto copied = phone->NextOf(protocol::kClipboard, 5s);
  EXPECT_TRUE(copied) << phone->last_error.message();
  if (copied) {
    EXPECT_EQ(base::AsText(copied->payload()), "from the session");
  }

  phone.reset();
  kill(host, SIGINT);
  EXPECT_EQ(Wait(host, 20s), 0);
  reaped.pid = 0;
  EXPECT_FALSE(fs::exists(runtime)) << "the session's runtime folder outlived the host";
  fs::remove_all(dir);
}

// A phone that links again the moment the link port of a restarted host
// opens finds its first picture made ready before the port opened: the
// screen's session and its first recorded picture come before the features.
TEST(ProgramDesktop, APhoneThatLinksTheMomentThePortOpensFindsItsPictureReady) {
  const fs::path dir = testing::FreshFolder("qm-program-first-picture");
  const fs::path data = dir / "data";
  const int port = testing::FreePort();
  ASSERT_GT(port, 0);
  base::Bytes key;
  {
    const pid_t first = testing::StartDesktopHost(dir / "first", data, port);
    Reaped reaped{first};
    const auto session = testing::AwaitSession(first, dir / "first");
    if (session.cannot_start) GTEST_SKIP() << session.log;
    ASSERT_FALSE(session.runtime.empty()) << session.log;
    auto phone = testing::PairedPhone(dir / "first", data, port, 0x44);
    ASSERT_TRUE(phone);
    key = phone->key;
    phone.reset();
    kill(first, SIGINT);
    ASSERT_EQ(Wait(first, 20s), 0);
    reaped.pid = 0;
  }

  const fs::path again = dir / "again";
  const pid_t host = testing::StartDesktopHost(again, data, port);
  Reaped reaped{host};
  ASSERT_FALSE(testing::AwaitSession(host, again).runtime.empty()) << testing::HostLog(again);
  // Dials until the port answers, as a phone that reconnects at once does.
  std::unique_ptr<host::Phone> phone;
  ASSERT_TRUE(base::Eventually([&] { return (phone = host::KnownPhone(port, 0x44, key)) != nullptr; }, 30s))
      << testing::HostLog(again);
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","maxPixels":2088960})");
  EXPECT_TRUE(phone->NextOf(protocol::kVideoFrame, 20s)) << phone->last_error.message() << testing::HostLog(again);

  const std::string log = testing::HostLog(again);
  const size_t ready = log.find("host: the first picture is ready");
  const size_t listening = log.find("host: listening on");
  ASSERT_NE(ready, std::string::npos) << log;
  EXPECT_LT(ready, listening) << log;
  phone.reset();
  kill(host, SIGINT);
  EXPECT_EQ(Wait(host, 20s), 0);
  reaped.pid = 0;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::cmd

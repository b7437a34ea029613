// The built program on Linux as a user runs it: `run` starts its own headless
// GNOME session; a window opened in that session shows in the picture a
// paired phone decodes, the phone's typing and click reach the window, and
// the clipboard moves both ways between the phone and the window's app.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "cmd/quillmere-host/program_testing.h"
#include "desktop/session_testing.h"
#include "host/decoder_testing.h"
#include "host/kinds.h"
#include "host/phone_testing.h"

extern char** environ;

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string F32s(float a, float b) {
  std::string s(8, '\0');
  base::PutU32(reinterpret_cast<uint8_t*>(s.data()), std::bit_cast<uint32_t>(a));
  base::PutU32(reinterpret_cast<uint8_t*>(s.data()) + 4, std::bit_cast<uint32_t>(b));
  return s;
}

using testing::Reaped;
using testing::StartProgram;
using testing::Wait;

TEST(ProgramDesktop, APhoneSeesAWindowOfTheSessionTypesIntoItClicksItAndMovesTheClipboard) {
  const fs::path dir = fs::temp_directory_path() / ("qm-program-desktop-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path data = dir / "data";
  auto l = wire::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(l);
  const int port = (*l)->Port();
  l->reset();
  const pid_t host = StartProgram(dir, {"-dir", data.string(), "-port", std::to_string(port), "-size", "640x480",
                                        "-hz", "30", "-relay", "", "-name", "Desk", "run"},
                                  "host", {.desktop = true, .env = {}});
  Reaped reaped{host};
  // The session is up once the host names its runtime folder.
  const std::string mark = "(WAYLAND_DISPLAY=wayland-0 in ";
  std::string log;
  size_t at = std::string::npos;
  for (int i = 0; i < 1000 && at == std::string::npos; ++i) {
    int status = 0;
    if (waitpid(host, &status, WNOHANG) == host) {
      log = base::ReadFile(dir / "host.err").value_or("");
      fs::remove_all(dir);
      if (log.find("the desktop session cannot start: missing") != std::string::npos) GTEST_SKIP() << log;
      FAIL() << "the host ended: " << log;
    }
    std::this_thread::sleep_for(20ms);
    log = base::ReadFile(dir / "host.err").value_or("");
    at = log.find(mark);
  }
  ASSERT_NE(at, std::string::npos) << log;
  const std::string runtime = log.substr(at + mark.size(), log.find(')', at + mark.size()) - at - mark.size());

  // A window in the session, as an app the user starts there.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const char* set : {"XDG_RUNTIME_DIR=", "WAYLAND_DISPLAY=wayland-0", "GDK_BACKEND=wayland",
                          "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"}) {
    env.emplace_back(std::string(set) + (std::string_view(set) == "XDG_RUNTIME_DIR=" ? runtime : ""));
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  desktop::Client window({"/usr/bin/python3", QM_LINUXSCREEN_TESTDATA "/window.py"}, env);
  ASSERT_FALSE(window.Await("ready", 20s).empty()) << "the window did not show";

  const pid_t pair = StartProgram(dir, {"-dir", data.string(), "pair", "--for", "10m"}, "pair");
  ASSERT_EQ(Wait(pair, 20s), 0);
  std::string code = base::ReadFile(data / "pairing-code").value();
  code.erase(std::remove_if(code.begin(), code.end(), [](char c) { return c == '-' || c == '\n'; }), code.end());
  auto phone = host::Phone::Dial(port);
  ASSERT_TRUE(phone);
  wire::DeviceId id{};
  id.fill(0x43);
  auto client = wire::ClientHandshake::WithCode(id, code);
  ASSERT_TRUE(client);
  ASSERT_TRUE(phone->Link(*client));
  ASSERT_EQ(phone->Next()->kind, host::kPaired);
  ASSERT_EQ(phone->Next()->kind, host::kHello);
  phone->Send(host::kClientInfo, R"({"name":"Phone","maxPixels":2088960})");

  host::PictureDecoder dec;
  bool magenta = false;
  const auto until = base::Clock::now() + 20s;
  while (!magenta && base::Clock::now() < until) {
    auto r = phone->Next(5s);
    ASSERT_TRUE(r) << phone->last_error.message();
    if (r->kind == host::kVideoConfig) {
      ASSERT_TRUE(dec.Config(r->payload()));
    } else if (r->kind == host::kVideoFrame) {
      std::string ack(4, '\0');
      std::copy_n(r->payload().begin(), 4, ack.begin());
      phone->Send(host::kFrameAck, ack);
      if (dec.Frame(r->payload())) {
        auto px = dec.Pixel(320, 120);
        magenta = px && (*px)[1] > 170 && (*px)[2] > 170;
      }
    }
  }
  ASSERT_TRUE(magenta) << "the window never showed in the picture";
  phone->Send(host::kText, "typed");
  EXPECT_FALSE(window.Await("text typed").empty());
  phone->Send(host::kMouseAbs, F32s(0.5f, 0.25f));
  std::this_thread::sleep_for(150ms);  // a click right after a move onto a window can be lost
  phone->Send(host::kMouseButton, std::string("\x00\x01", 2));
  phone->Send(host::kMouseButton, std::string("\x00\x00", 2));
  EXPECT_FALSE(window.Await("click 1").empty());

  // The clipboard both ways: the phone's text is pasted in the session's app,
  // and text copied there reaches the phone.
  phone->Send(host::kPhoneClipboard, "from the phone");
  std::string pasted;
  for (int i = 0; i < 50 && pasted != "clipboard from the phone"; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    window.Say("paste");
    pasted = window.Await("clipboard");
  }
  EXPECT_EQ(pasted, "clipboard from the phone");
  window.Say("copy from the session");
  auto copied = phone->NextOf(host::kClipboard, 5s);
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

}  // namespace
}  // namespace quillmere::cmd

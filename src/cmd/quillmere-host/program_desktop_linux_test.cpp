// The built program on Linux as a user runs it: `run` starts its own headless
// GNOME session; a window opened in that session shows in the picture a
// paired phone decodes, the phone's typing and click reach the window, and
// the clipboard moves both ways between the phone and the window's app. A
// session whose shell stops answering holds up no link and no stop.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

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

// A host on a desktop session of its own, up; the test is skipped where no session can start.
class ProgramDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(port, 0);
    host = testing::StartDesktopHost(dir, data, port);
    reaped.pid = host;
    const auto session = testing::AwaitSession(host, dir);
    if (session.cannot_start) GTEST_SKIP() << session.log;
    ASSERT_FALSE(session.runtime.empty()) << session.log;
    runtime = session.runtime;
  }

  const fs::path dir = testing::FreshFolder("qm-program-desktop");
  const fs::path data = dir / "data";
  const int port = testing::FreePort();
  pid_t host = 0;
  Reaped reaped{0};
  std::string runtime;
};

TEST_F(ProgramDesktop, APhoneSeesAWindowOfTheSessionTypesIntoItClicksItAndMovesTheClipboard) {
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

// The processes below pid named `comm`, as /proc tells them.
std::vector<pid_t> Descendants(pid_t root, const std::string& comm) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
  std::vector<std::pair<pid_t, std::string>> names;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = base::ReadFile(e.path() / "stat").value_or("");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const pid_t pid = std::stoi(name);
    parents.emplace_back(pid, std::atoi(stat.c_str() + close + 4));
    names.emplace_back(pid, stat.substr(open + 1, close - open - 1));
  }
  std::vector<pid_t> below = {root}, found;
  for (size_t i = 0; i < below.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == below[i]) below.push_back(pid);
    }
  }
  for (const auto& [pid, name] : names) {
    if (name == comm && std::find(below.begin(), below.end(), pid) != below.end()) found.push_back(pid);
  }
  return found;
}

// With its shell stopped (SIGSTOP), the host still links phones, answers
// their pings at once, tells the watcher that the desktop isn't answering,
// and ends within a second of SIGTERM.
TEST_F(ProgramDesktop, AShellThatStopsAnsweringHoldsUpNoLinkNoPingAndNoStop) {
  auto a = testing::PairedPhone(dir, data, port, 0xA1);
  ASSERT_TRUE(a);
  auto b = testing::PairedPhone(dir, data, port, 0xB2);
  ASSERT_TRUE(b);
  const base::Bytes key_a = a->key, key_b = b->key;
  ASSERT_EQ(a->Next()->kind, protocol::kHello);
  a->Send(protocol::kClientInfo, R"({"name":"A","decoders":["h264"]})");
  ASSERT_TRUE(a->NextOf(protocol::kVideoFrame, 20s)) << "no picture while the shell answers: " << testing::HostLog(dir);
  a.reset();
  b.reset();

  const std::vector<pid_t> shells = Descendants(host, "gnome-shell");
  if (shells.empty()) GTEST_SKIP() << "the session runs no GNOME Shell";
  for (pid_t s : shells) kill(s, SIGSTOP);
  struct Continued {
    std::vector<pid_t> pids;
    ~Continued() {
      for (pid_t p : pids) kill(p, SIGCONT);
    }
  } continued{shells};

  // Phone A links again and again, asking for the picture; phone B pings on a fresh link each time.
  constexpr int kRounds = 10;
  std::atomic<int> linked{0}, told{0}, pinged{0};
  std::thread watcher([&] {
    for (int i = 0; i < kRounds; ++i) {
      const auto next = base::Clock::now() + 500ms;
      if (auto p = host::KnownPhone(port, 0xA1, key_a)) {
        ++linked;
        p->Send(protocol::kClientInfo, R"({"name":"A","decoders":["h264"]})");
        // The last link waits to hear why no picture comes.
        if (i == kRounds - 1) {
          for (auto r = p->NextOf(protocol::kStatus, 10s); r; r = p->NextOf(protocol::kStatus, 10s)) {
            const auto j = base::ParseJson(base::AsText(r->payload()));
            if (j && j->is_object() && j->value("why", "") == "desktop") {
              ++told;
              break;
            }
          }
        }
      }
      std::this_thread::sleep_until(next);
    }
  });
  std::vector<double> waits;
  for (int i = 0; i < kRounds; ++i) {
    const auto next = base::Clock::now() + 500ms;
    auto p = host::KnownPhone(port, 0xB2, key_b);
    if (p) {
      const auto sent = base::Clock::now();
      p->Send(protocol::kPing, "12345678");
      if (p->NextOf(protocol::kPong, 3s)) {
        ++pinged;
        waits.push_back(std::chrono::duration<double>(base::Clock::now() - sent).count());
      }
    }
    std::this_thread::sleep_until(next);
  }
  watcher.join();
  const double slowest = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
  EXPECT_EQ(pinged.load(), kRounds) << "pings answered within 3 s";
  // The bounds tell waiting on the desktop (a call's deadline is 3 s) from a
  // busy machine's slowness; the figures line below gives the times.
  EXPECT_LT(slowest, 2.5) << "the slowest pong, in seconds";
  EXPECT_EQ(linked.load(), kRounds) << "the watcher's links established";
  EXPECT_EQ(told.load(), 1) << "the watcher wasn't told the desktop isn't answering: " << testing::HostLog(dir);

  const auto asked = base::Clock::now();
  kill(host, SIGTERM);
  EXPECT_EQ(Wait(host, 20s), 0);
  reaped.pid = 0;
  const double stop = std::chrono::duration<double>(base::Clock::now() - asked).count();
  // A second's close wait and the sanitizers' checks at the exit, on a busy
  // machine; one desktop call waited for would take its 3 s deadline.
  EXPECT_LT(stop, 3.0) << "seconds from SIGTERM to the end: " << testing::HostLog(dir);
  std::cout << "desktop figure: with the shell stopped, " << pinged.load() << " of " << kRounds
            << " pings answered (the slowest in " << slowest << " s), " << linked.load() << " of " << kRounds
            << " links established, " << stop << " s from SIGTERM to the end\n";
  fs::remove_all(dir);
}

// A phone that links again the moment the link port of a restarted host
// opens finds its first picture made ready before the port opened: the
// screen's session and its first recorded picture come before the features.
TEST(ProgramFirstPicture, APhoneThatLinksTheMomentThePortOpensFindsItsPictureReady) {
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

// The built program, started as a user would: `run` on a data folder of its
// own, `pair` beside it, and a phone that pairs over TCP.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/program_testing.h"
#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"
#include "net/wire/client.h"
#include "net/wire/record.h"
#include "net/wire/socket.h"
#include "net/wire/tcp_framer.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Program, RunsPairsAPhoneAndStopsOnInterrupt) {
  const base::TempDir temp("qm-program");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data";
  const int port = testing::FreePort();
  ASSERT_GT(port, 0);
  const pid_t host = testing::StartHost(dir, data, port, {.name = "Test PC"});
  testing::Reaped reaped{host};  // a test that fails early leaves no host holding its port
  // The host is up once it has written running.json.
  ASSERT_TRUE(testing::HostMade(dir, {data / "running.json"}, 5s));

  const std::string code = testing::PairingCode(dir, data);
  ASSERT_FALSE(code.empty());
  const std::string shown = base::ReadFile(dir / "pair.out").value();
  EXPECT_NE(shown.find("  Pairing code  "), std::string::npos) << shown;
  EXPECT_NE(shown.find("pemberlock://pair?"), std::string::npos) << shown;

  auto conn = wire::DialTcp(base::Context::Background(), "127.0.0.1:" + std::to_string(port), 5s);
  ASSERT_TRUE(conn);
  wire::TcpFramer phone(std::move(*conn));
  wire::DeviceId id{};
  id.fill(0x42);
  auto client = wire::ClientHandshake::WithCode(id, code);
  ASSERT_TRUE(client);
  auto keys = wire::Handshake(phone, *client);
  ASSERT_TRUE(keys) << keys.error().message();
  wire::Record rx(keys->s2c);
  (void)phone.SetReadDeadline(base::Clock::now() + 5s);
  auto paired = phone.ReadFrame();
  ASSERT_TRUE(paired);
  EXPECT_EQ(rx.Open(*paired)->kind, 0x02);
  auto hello = phone.ReadFrame();
  ASSERT_TRUE(hello);
  auto opened = rx.Open(*hello);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, 0x01);
  EXPECT_NE(std::string(base::AsText(opened->payload())).find("\"name\":\"Test PC\""), std::string::npos);

  // A ping answered shows the link is served, so the interrupt finds it in the roster.
  wire::Record tx(keys->c2s);
  ASSERT_TRUE(phone.WriteFrame(tx.Seal(0x42, base::AsBytes("12345678"))));
  // The file centre's FILES_HELLO (0x2A) may come first.
  auto pong = phone.ReadFrame();
  ASSERT_TRUE(pong);
  opened = rx.Open(*pong);
  if (opened && opened->kind == 0x2A) {
    pong = phone.ReadFrame();
    ASSERT_TRUE(pong);
    opened = rx.Open(*pong);
  }
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, 0x05);

  // Where the computer could not announce itself, `pair` does not send the person to Nearby.
  const bool unannounced = base::Eventually(
      [&] { return testing::HostLog(dir).find("phones nearby won't find") != std::string::npos; },
      15s);
  if (unannounced) {
    ASSERT_FALSE(testing::PairingCode(dir, data).empty());
    const std::string again = base::ReadFile(dir / "pair.out").value();
    EXPECT_NE(again.find("it isn't under Nearby: this computer could not announce itself"), std::string::npos) << again;
    EXPECT_EQ(again.find("under Nearby\n  and type the code"), std::string::npos) << again;
  }

  // A second host finds this one running, says so and leaves the store as it is.
  const std::string stored = base::ReadFile(data / "pairing.json").value();
  const auto stamp = fs::last_write_time(data / "pairing.json");
  EXPECT_EQ(testing::Wait(testing::StartProgram(dir,
                                                {"-dir", data.string(), "-port", std::to_string(testing::FreePort()),
                                                 "-relay", "", "run"},
                                                "second"),
                          10s),
            0);
  EXPECT_NE(base::ReadFile(dir / "second.err").value().find("Quillmere is already running here (to pair a phone: quillmere-host pair)"),
            std::string::npos);
  EXPECT_EQ(base::ReadFile(data / "pairing.json").value(), stored);
  EXPECT_EQ(fs::last_write_time(data / "pairing.json"), stamp);

  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 10s), 0);
  const std::string log = base::ReadFile(dir / "host.err").value();
  EXPECT_NE(log.find("host: closing: ended 1 link(s) on purpose, 1 closed within 1s"), std::string::npos) << log;
}

TEST(Program, WithStandardOutputAndErrorClosedItLogsToHostLog) {
  const base::TempDir temp("qm-program-closed");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data";
  const pid_t host = testing::StartProgram(dir,
                                           {"-dir", data.string(), "-port", std::to_string(testing::FreePort()),
                                            "-size", "320x240", "-relay", "", "-name", "Closed", "run"},
                                           "");
  ASSERT_TRUE(testing::HostMade(dir, {data / "running.json"}, 5s));
  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 10s), 0);
  const std::string log = base::ReadFile(data / "host.log").value_or("");
  EXPECT_NE(log.find(": \"Closed\", 0 device(s) paired"), std::string::npos) << log;
  EXPECT_NE(log.find(" host: listening on "), std::string::npos) << log;
}

// A command's standard error holds its own words only: what it shares with the host logs (the guard's, the agents'
// limits', the MIDI library's lines) goes to the data folder's host.log, beside a host that runs there.
TEST(Program, ACommandsStandardErrorHoldsItsOwnLinesAndTheSharedLogLinesGoToTheLog) {
  const base::TempDir temp("qm-program-quiet");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data", home = dir / "home";
  fs::create_directories(data / ".claude");  // a data folder of its own holds the agents' settings too
  fs::create_directories(home);
  const int port = testing::FreePort();
  const pid_t host = testing::StartHost(dir, data, port, {.env = {"HOME=" + home.string()}});
  testing::Reaped reaped{host};
  ASSERT_TRUE(testing::HostMade(dir, {data / "running.json"}, 10s));
  struct Case {
    std::vector<std::string> words;
    int status;          // -1: 0 or 1, as the computer has the device or not
    std::string err;     // all of standard error
    std::string logged;  // a line the log file gets instead
  };
  const Case cases[] = {
      {{"guard", "on"}, 0, "", "guard: the hook is in Claude Code's settings"},
      {{"agent-limits", "--watch", "1"}, 0, "", "agent limits: watching"},  // for a second
      {{"send", "/nonexistent"}, 1, "Not sent: /nonexistent (no such file or directory)\nnothing to send\n", ""},
      {{"midi-test", "0"}, -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    std::vector<std::string> words = {"-dir", data.string()};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const pid_t command = testing::StartProgram(dir, words, "command", {.env = {"HOME=" + home.string()}});
    const int status = testing::Wait(command, 30s);
    if (c.status >= 0) {
      EXPECT_EQ(status, c.status);
    } else {
      EXPECT_TRUE(status == 0 || status == 1) << status;
    }
    EXPECT_EQ(base::ReadFile(dir / "command.err").value_or(""), c.err);
    if (!c.logged.empty()) {
      const std::string log = base::ReadFile(data / "host.log").value_or("");
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 10s), 0);
}

TEST(Program, UnknownCommandsAndBadStores) {
  const base::TempDir temp("qm-program-bad");
  const fs::path dir = temp.path();
  fs::create_directories(dir / "data");
  // An unknown word opens the store first (a fresh pairing.json is left), then prints the usage.
  EXPECT_EQ(
      testing::Wait(testing::StartProgram(dir, {"-dir", (dir / "data").string(), "nosuchcommand"}, "unknown"), 10s), 2);
  EXPECT_TRUE(fs::exists(dir / "data" / "pairing.json"));
  EXPECT_EQ(base::ReadFile(dir / "unknown.err").value().rfind("quillmere-host: \"nosuchcommand\" isn't a command\nusage: quillmere-host", 0), 0u);

  // A damaged pairing.json ends the program and is left as it is.
  std::ofstream(dir / "data" / "pairing.json") << "{not json";
  EXPECT_EQ(testing::Wait(testing::StartProgram(dir, {"-dir", (dir / "data").string(), "pair"}, "damaged"), 10s), 1);
  EXPECT_EQ(base::ReadFile(dir / "data" / "pairing.json").value(), "{not json");

  EXPECT_EQ(
      testing::Wait(testing::StartProgram(dir, {"-size", "12", "-dir", (dir / "fresh").string(), "run"}, "size"), 10s),
      1);
  EXPECT_NE(base::ReadFile(dir / "size.err").value().find("size \"12\": "), std::string::npos);
}

// The rules of the flags are told before any port is tried: with the link port taken, a flag `run` can't start
// with is still what the program says, and nothing is started or written.
TEST(Program, FlagRulesComeBeforeTheLinkPort) {
  const base::TempDir temp("qm-program-flag-rules");
  const fs::path dir = temp.path();
  auto held = wire::ListenTcp(":0");
  ASSERT_TRUE(held);
  const std::string port = std::to_string((*held)->Port());
  const struct {
    std::vector<std::string> flags;
    std::string said;
  } cases[] = {
      {{"-review-code", "Y8Y0-YD7X"}, "-review-code is for a computer kept for app reviewers: it needs -relay-only\n"},
      {{"-hz", "0"}, "-hz 0: give the virtual screen's refresh rate from 1 to 240\n"},
      {{"-setup", "XYZ"}, "-setup \"XYZ\": a code from the phone is 10 characters, like ABCDE-FGHJK\n"},
      {{"-relay-only"}, "-relay-only needs the relay (-relay)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"-dir", (dir / "data").string(), "-port", port, "-relay", ""};
    words.insert(words.end(), c.flags.begin(), c.flags.end());
    words.push_back("run");
    EXPECT_EQ(testing::Wait(testing::StartProgram(dir, words, "flags"), 10s), 1) << c.said;
    const std::string err = base::ReadFile(dir / "flags.err").value_or("");
    EXPECT_TRUE(err.ends_with(c.said)) << err;
    EXPECT_EQ(err.find("phones can't link"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "data")) << c.said;
  }
}

}  // namespace
}  // namespace quillmere::cmd

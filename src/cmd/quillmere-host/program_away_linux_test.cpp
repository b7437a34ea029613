// The away alerts of the built program: a phone chooses what reaches its
// mailbox, and a notice no link of it showed is left there, sealed for it,
// through the relay's mailbox; paired anew, it starts from nothing.

#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/json.h"
#include "base/temp_dir_testing.h"
#include "cmd/quillmere-host/program_testing.h"
#include "crypto/gcm.h"
#include "host/kinds.h"
#include "mailbox/mailbox.h"
#include "relay/fake_relay_test.h"
#include "store/store.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FreePort;
using testing::StartProgram;
using testing::Wait;

// What the phone does with its key: the plain text of a note in its mailbox.
std::string Opened(const base::Bytes& device_key, const std::string& note) {
  auto keys = mailbox::Keys(device_key);
  auto raw = base::Base64Decode(note);
  if (!keys || !raw || raw->size() < crypto::kGcmNonceSize) return "";
  auto gcm = crypto::Aes256Gcm::New(keys->seal);
  if (!gcm) return "";
  auto plain = gcm->Open(std::span(*raw).first(crypto::kGcmNonceSize), std::span(*raw).subspan(crypto::kGcmNonceSize),
                         base::AsBytes(keys->id));
  return plain ? std::string(base::AsText(*plain)) : "";
}

TEST(ProgramAway, ANoticeNoLinkShowedReachesThePhonesMailboxThroughTheRelay) {
  const base::TempDir temp("qm-program-away");
  const fs::path dir = temp.path(), data = dir / "data";
  std::string room, secret;
  {
    auto st = store::Store::Open(data.string()).value();
    room = st->Room();
    secret = st->RelaySecret();
  }
  auto cert = web::testing::TestCert::Make();
  std::ofstream(dir / "ca.pem") << cert.ca_pem;
  relay::testing::FakeRelay fake(room, secret, cert);
  const int port = FreePort();
  const pid_t host = StartProgram(dir,
                                  {"-dir", data.string(), "-port", std::to_string(port), "-size", "320x240", "-relay",
                                   fake.base(), "-name", "Desk", "run"},
                                  "host", {.desktop = false, .env = {"SSL_CERT_FILE=" + (dir / "ca.pem").string()}});
  testing::Reaped reaped{host};
  ASSERT_TRUE(fake.WaitFor([&] { return fake.controls == 1; }, 20s)) << base::ReadFile(dir / "host.err").value_or("");

  auto phone = testing::PairedPhone(dir, data, port, 0x5a);
  ASSERT_TRUE(phone);
  auto hello = phone->NextOf(host::kHello);
  ASSERT_TRUE(hello);
  const base::Json caps = base::ParseJson(base::AsText(hello->payload())).value()["caps"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "awayAlerts"), caps.end()) << caps.dump();
  // Notices in the mailbox, nothing about the agents; the phone shows no notices on its link.
  phone->Send(host::kAwaySetting, R"({"v":1,"agents":"off","notices":true})");
  phone->Send(host::kPing, "12345678");
  ASSERT_TRUE(phone->NextOf(host::kPong));
  ASSERT_TRUE(base::Eventually(
      [&] {
        return base::ReadFile(dir / "host.err").value_or("").find("asks for sessions: off, notifications: true") !=
               std::string::npos;
      },
      5s));
  EXPECT_NE(base::ReadFile(data / "away-alerts.json").value_or("").find(R"("agents":"off","notices":true)"),
            std::string::npos);

  const fs::path input = dir / "assistant.in";
  std::ofstream(input)
      << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test-assistant","version":"1"}}})"
      << "\n"
      << R"({"jsonrpc":"2.0","method":"notifications/initialized"})" << "\n"
      << R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"notify_phone","arguments":{"title":"Build <done>","body":"All green & fast."}}})"
      << "\n";
  EXPECT_EQ(Wait(StartProgram(dir, {"-dir", data.string(), "mcp"}, "bridge", {}, input), 30s), 0)
      << base::ReadFile(dir / "bridge.err").value_or("");
  ASSERT_TRUE(fake.WaitFor([&] { return !fake.mailbox_requests.empty(); }, 20s))
      << base::ReadFile(dir / "host.err").value_or("");

  web::testing::Request posted;
  {
    std::lock_guard lock(fake.mu);
    ASSERT_EQ(fake.mailbox_requests.size(), 1u);
    posted = fake.mailbox_requests[0];
  }
  const auto keys = mailbox::Keys(phone->key).value();
  EXPECT_EQ(posted.target, "/v1/mailbox/" + room + "/" + keys.id);
  EXPECT_EQ(posted.Header("X-Room-Secret"), secret);
  const base::Json body = base::ParseJson(posted.body).value();
  EXPECT_EQ(body["wake"], base::HexEncode(base::Bytes(16, 0x5a)));
  const std::string note = Opened(phone->key, body["note"].get<std::string>());
  ASSERT_EQ(note.size(), 512u) << note;
  const base::Json opened = base::ParseJson(note).value();
  EXPECT_EQ(opened["kind"], "notice");
  EXPECT_EQ(opened["notice"]["title"], "Build <done>");
  EXPECT_EQ(opened["notice"]["from"], "Desk");
  EXPECT_NE(note.find(R"("body":"All green & fast.")"), std::string::npos);  // not escaped for a web page
  EXPECT_NE(base::ReadFile(dir / "host.err").value_or("").find("away alerts: notification n"), std::string::npos);

  // Paired anew, the device starts with nothing it chose before.
  phone.reset();
  auto again = testing::PairedPhone(dir, data, port, 0x5a);
  ASSERT_TRUE(again);
  EXPECT_TRUE(base::Eventually(
      [&] { return base::ReadFile(data / "away-alerts.json").value_or("") == R"({"v":1,"devices":{}})"; }, 5s))
      << base::ReadFile(data / "away-alerts.json").value_or("");

  kill(host, SIGINT);
  EXPECT_EQ(Wait(host, 10s), 0);
}

}  // namespace
}  // namespace quillmere::cmd

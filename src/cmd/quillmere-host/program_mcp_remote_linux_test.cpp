// An assistant on the internet reaches the built program through the tests'
// relay: the person turns the connector on, allows the app by the code its
// page shows, and the app's relayed tool calls are answered; turned off, they
// are refused.

#include <fstream>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/program_relay_testing.h"
#include "cmd/quillmere-host/program_testing.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/temp_dir_testing.h"
#include "net/store/store.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Out(const fs::path& p) { return base::ReadFile(p).value_or(""); }

TEST(ProgramMcpRemote, AnAllowedAppsCallsThroughTheRelayAreAnsweredUntilItIsTurnedOff) {
  const base::TempDir temp("qm-program-remote");
  const fs::path dir = temp.path(), data = dir / "data";
  testing::TrustedRelay fake(dir, data);
  const std::vector<std::string> env = {fake.trust};
  const pid_t host = testing::StartHost(dir, data, testing::FreePort(), {.relay = fake.base(), .env = env});
  testing::Reaped reaped{host};
  ASSERT_TRUE(fake.WaitFor([&] { return fake.controls == 1; }, 20s)) << testing::HostLog(dir);
  ASSERT_TRUE(testing::HostMade(dir, {data / "mcp.sock"}, 10s));

  auto command = [&](std::vector<std::string> words, const std::string& name) {
    words.insert(words.begin(), {"-dir", data.string(), "mcp", "remote"});
    return testing::Wait(testing::StartProgram(dir, words, name, {.desktop = false, .env = env}), 20s);
  };
  // The relay's texts on the control socket that hold the key; called under
  // the relay's lock (as WaitFor calls its test).
  auto sent = [&](const std::string& key) {
    std::vector<base::Json> out;
    for (const auto& t : fake.control_texts) {
      auto j = base::ParseJson(t);
      if (j && j->is_object() && j->contains(key)) out.push_back((*j)[key]);
    }
    return out;
  };
  auto replies = [&](const std::string& id) {
    for (const auto& r : sent("mcpReply")) {
      if (r["id"] == id) return r;
    }
    return base::Json();
  };
  auto ask = [&](const std::string& id, const std::string& body) {
    return fake.PushControl(base::WriteJson(
        {{"mcp",
          {{"id", id},
           {"client", "ChatGPT"},
           {"headers", {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}}},
           {"body", body}}}}));
  };

  ASSERT_EQ(command({"on"}, "on"), 0) << Out(dir / "on.err");
  ASSERT_TRUE(fake.WaitFor([&] { return !sent("mcpConnector").empty() && sent("mcpConnector").back()["on"] == true; }, 10s));

  // The app's page shows a code; the person allows it with that code.
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(fake.PushControl(base::WriteJson(
      {{"mcpConsent",
        {{"id", "c1"}, {"client", "ChatGPT"}, {"from", "https://chatgpt.com"}, {"verified", true},
         {"redirect", "https://chatgpt.com/cb"}, {"code", "3H2-Q1S"}, {"expires", now_ms + 600000}}}})));
  ASSERT_TRUE(testing::HostLogged(dir, "asks to connect", 10s));
  EXPECT_NE(command({"approve", "WRONG1"}, "wrong"), 0);
  ASSERT_EQ(command({"approve", "3h2q1s"}, "approve"), 0) << Out(dir / "approve.err");
  EXPECT_EQ(Out(dir / "approve.out"), "Allowed. The app finishes connecting by itself.\n");
  ASSERT_TRUE(fake.WaitFor([&] { return !sent("mcpConsentReply").empty(); }, 10s));
  {
    std::lock_guard lock(fake.mu);
    EXPECT_EQ(sent("mcpConsentReply").back(), base::Json::parse(R"({"allow":true,"id":"c1"})"));
  }

  // Its calls, relayed one at a time, are answered by the tools.
  ASSERT_TRUE(ask("r1", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_computer_status","arguments":{}}})"));
  ASSERT_TRUE(fake.WaitFor([&] { return !replies("r1").is_null(); }, 20s)) << testing::HostLog(dir);
  base::Json r1, r2;
  {
    std::lock_guard lock(fake.mu);
    r1 = replies("r1");
  }
  EXPECT_EQ(r1["status"], 200) << r1.dump();
  const auto body = base::ParseJson(r1["body"].get<std::string>());
  ASSERT_TRUE(body) << r1.dump();
  EXPECT_EQ((*body)["result"]["structuredContent"]["name"], "Desk") << r1.dump();
  ASSERT_EQ(command({"status"}, "status"), 0);
  EXPECT_NE(Out(dir / "status.out").find("get_computer_status"), std::string::npos) << Out(dir / "status.out");

  // Turned off, the next call is refused in the protocol's words.
  ASSERT_EQ(command({"off"}, "off"), 0) << Out(dir / "off.err");
  ASSERT_TRUE(ask("r2", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  ASSERT_TRUE(fake.WaitFor([&] { return !replies("r2").is_null(); }, 20s));
  {
    std::lock_guard lock(fake.mu);
    r2 = replies("r2");
  }
  EXPECT_EQ(r2["status"], 503);
  EXPECT_NE(r2["body"].get<std::string>().find("turned off on this computer"), std::string::npos) << r2.dump();

  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 10s), 0) << testing::HostLog(dir);
}

}  // namespace
}  // namespace quillmere::cmd

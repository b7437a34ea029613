// The built program's continue service and keep-awake keeper as a phone
// meets them: HELLO says "keepAwake", the limits snapshots carry the
// continues, a continue edit the computer can't carry out comes back with
// its reason, and the battery setting changes by an agent request.

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/program_testing.h"
#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"
#include "core/protocol/kinds.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<base::Json> NextJson(host::Phone& phone, uint8_t kind) {
  auto r = phone.NextOf(kind, 10s);
  if (!r) return std::nullopt;
  return base::ParseJson(base::AsText(r->payload())).value_or(base::Json());
}

TEST(ProgramFollowUps, PhoneSeesTheContinuesAndChangesTheKeepAwakeSetting) {
  const base::TempDir temp("qm-program-follow-ups");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data";
  const int port = testing::FreePort();
  ASSERT_GT(port, 0);
  const pid_t host = testing::StartHost(dir, data, port, {.name = "Test PC"});
  testing::Reaped reaped{host};  // a test that fails early leaves no host holding its port
  ASSERT_TRUE(testing::HostMade(dir, {data / "running.json"}, 5s));
  auto phone = testing::PairedPhone(dir, data, port, 0x43);
  ASSERT_TRUE(phone);
  auto hello = NextJson(*phone, protocol::kHello);
  ASSERT_TRUE(hello);
  const base::Json caps = (*hello)["caps"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "keepAwake"), caps.end()) << caps.dump();

  phone->Send(protocol::kLimitsWatch, R"({"on":true})");
  auto snapshot = NextJson(*phone, protocol::kAgentLimits);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["continues"], base::Json::array());
  phone->Send(protocol::kContinueEdit, R"({"op":"continue","account":"claude-code:nobody","id":"e1"})");
  std::optional<base::Json> entry;
  for (int i = 0; i < 5 && !entry; ++i) {
    snapshot = NextJson(*phone, protocol::kAgentLimits);
    if (snapshot && !(*snapshot)["continues"].empty()) entry = (*snapshot)["continues"][0];
  }
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["state"], "cancelled");
  EXPECT_EQ((*entry)["why"], "nosession");

  phone->Send(protocol::kAgentRequest, R"({"op":"awake","id":"r1","battery":true})");
  auto answer = NextJson(*phone, protocol::kAgentResult);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"id":"r1","ok":true,"op":"awake"})");

  phone.reset();
  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 10s), 0);
  EXPECT_EQ(testing::Wait(testing::StartProgram(dir, {"-dir", data.string(), "awake"}, "awake"), 10s), 0);
  EXPECT_EQ(base::ReadFile(dir / "awake.out").value(),
            "While your AI works or waits for you, this computer stays awake, plugged in or on battery.\n");
  EXPECT_EQ(testing::Wait(testing::StartProgram(dir, {"-dir", data.string(), "continues"}, "continues"), 10s), 0);
  EXPECT_EQ(base::ReadFile(dir / "continues.out").value(), "No continue is scheduled.\n");
}

}  // namespace
}  // namespace quillmere::cmd

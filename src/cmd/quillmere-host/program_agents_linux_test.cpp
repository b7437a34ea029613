// A phone linked to the built program finds the agent features as the host
// announces them: their words in HELLO, the guard's state inside the session
// list, its settings changed from the phone, and a risky step that no phone
// hears falling back at once while one that follows the list is asked.

#include <gtest/gtest.h>

#include "agents/guard/hook.h"
#include "cmd/quillmere-host/program_testing.h"
#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"
#include "core/protocol/kinds.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::JsonOf;

TEST(ProgramAgents, APhoneSeesTheAgentFeaturesAndChangesTheGuardFromItsLink) {
  const base::TempDir temp("qm-program-agents");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data", home = dir / "home";
  // A host with a data folder of its own keeps the agents' settings inside it:
  // Claude Code is on this computer there, Codex is not.
  fs::create_directories(data / ".claude");
  const int port = testing::FreePort();
  ASSERT_GT(port, 0);
  const pid_t host = testing::StartHost(dir, data, port, {.env = {"HOME=" + home.string()}});
  testing::Reaped reaped{host};
  ASSERT_TRUE(testing::HostMade(dir, {data / "guard.sock"}, 10s));

  auto phone = testing::PairedPhone(dir, data, port, 0x47);
  ASSERT_TRUE(phone);
  const base::Json hello = JsonOf(phone->NextOf(protocol::kHello));
  ASSERT_TRUE(hello.is_object());
  std::vector<std::string> caps = hello["caps"];
  for (const char* word : {"agentSessions", "agentWatch", "agentLimits", "agentLimitsEdit", "agentGuard", "agentStop"}) {
    EXPECT_NE(std::find(caps.begin(), caps.end(), word), caps.end()) << word << " in " << hello["caps"].dump();
  }

  // The guard on, from the phone; a timeout below a minute is kept at one.
  phone->Send(protocol::kAgentRequest, R"({"op":"guardSet","on":true,"timeout":0,"fallback":"deny"})");
  const base::Json set = JsonOf(phone->NextOf(protocol::kAgentResult, 10s));
  EXPECT_EQ(set, base::Json::parse(R"({"id":"","ok":true,"op":"guardSet"})")) << set.dump();
  const auto stored = base::ParseJson(base::ReadFile(data / "guard.json").value_or(""));
  ASSERT_TRUE(stored) << base::ReadFile(data / "guard.json").value_or("");
  EXPECT_EQ((*stored)["timeout"], 1);
  EXPECT_NE(base::ReadFile(data / ".claude" / "settings.json").value_or("").find("agent-hook --guard claude-code"),
            std::string::npos);
  // A change made against settings older than the stored ones is refused.
  phone->Send(protocol::kAgentRequest, R"({"op":"guardSet","at":1,"loop":false})");
  EXPECT_EQ(JsonOf(phone->NextOf(protocol::kAgentResult, 10s))["message"], "It was changed on this computer since.");

  // Linked but following no session list: a risky step is heard by nobody and falls back at once.
  agents::guard::Ask ask;
  ask.command = "rm -rf /srv/data";
  ask.dir = (dir / "proj").string();
  ask.guard.risk = "delete";
  ask.guard.what = "/srv/data";
  ask.pid = 77;
  ask.start = 1234;
  ask.tool = "claude-code";
  ask.use = "toolu_1";
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(agents::guard::AskHost(data, 20s, ask), (agents::guard::Answer{"fallback", "nobody"}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);

  // Following the list: the guard's state comes inside it, and the question waits for the phone.
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","agentSessions":1})");
  const base::Json list = JsonOf(phone->NextOf(protocol::kAgentSessions, 10s));
  ASSERT_TRUE(list.is_object() && list.contains("guard")) << list.dump();
  EXPECT_EQ(list["guard"]["on"], true);
  EXPECT_EQ(list["guard"]["timeout"], 1);
  EXPECT_EQ(list["guard"]["fallback"], "deny");
  ASSERT_EQ(list["guard"]["tools"].size(), 2u);
  EXPECT_EQ(list["guard"]["tools"][0]["tool"], "claude-code");
  EXPECT_EQ(list["guard"]["tools"][0]["hook"], "on");
  EXPECT_EQ(list["guard"]["tools"][1]["hook"], "none");
  // The desk puts the question to the phones now (the sessions service settles it later, as no such
  // agent runs here); it never fell back for want of a listener a second time.
  (void)agents::guard::AskHost(data, 20s, ask);
  EXPECT_TRUE(testing::HostLogged(dir, "77-1234 asks the phone before a delete step (toolu_1)", 5s));
  const std::string text = testing::HostLog(dir);
  const size_t first = text.find("no phone can hear it now");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("no phone can hear it now", first + 1), std::string::npos) << text;

  phone.reset();
  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 10s), 0) << testing::HostLog(dir);
}

// The commands that run without a host reach the shell of the desktop session
// they run in: here a terminal's of the host's own session.
TEST(ProgramAgents, TheWorkKindAndAgentContextCommandsReadTheSessionTheyRunIn) {
  const base::TempDir temp("qm-program-agent-commands");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data";
  const pid_t host = testing::StartDesktopHost(dir, data, testing::FreePort());
  testing::Reaped reaped{host};
  const auto session = testing::AwaitSession(host, dir);
  if (session.cannot_start) GTEST_SKIP() << session.log;
  ASSERT_FALSE(session.runtime.empty()) << session.log;
  const testing::Launch in_session{.desktop = false, .env = testing::SessionEnv(session.runtime)};
  const std::vector<std::string> words = {"-dir", data.string()};
  auto run = [&](const std::string& command) {
    std::vector<std::string> w = words;
    w.push_back(command);
    return testing::Wait(testing::StartProgram(dir, w, command, in_session), 30s);
  };
  // The shell's extension may come up after the session does.
  EXPECT_TRUE(base::Eventually([&] { return run("work-kind") == 0; }, 40s)) << base::ReadFile(dir / "work-kind.out").value_or("");
  EXPECT_TRUE(base::ReadFile(dir / "work-kind.out").value_or("").starts_with("WORK_KIND {\"kind\":"));
  ASSERT_EQ(run("agent-context"), 0);
  const std::string context = base::ReadFile(dir / "agent-context.out").value_or("");
  EXPECT_EQ(context.find("didn't answer"), std::string::npos) << context;
  EXPECT_TRUE(context.starts_with("in front: ") || context == "nothing in front\n") << context;

  // Outside any session the same command says so on standard error: the host runs, the command doesn't run in its
  // session.
  const pid_t outside = testing::StartProgram(dir, {"-dir", data.string(), "work-kind"}, "outside",
                                              {.desktop = false, .env = {"DBUS_SESSION_BUS_ADDRESS"}});
  ASSERT_EQ(testing::Wait(outside, 30s), 1);
  EXPECT_EQ(base::ReadFile(dir / "outside.out").value_or(""), "");
  const std::string said = base::ReadFile(dir / "outside.err").value_or("");
  EXPECT_TRUE(said.starts_with("the desktop's shell helper didn't answer (")) << said;
  EXPECT_NE(said.find("it lives in the desktop session of the Quillmere running with -dir " + data.string() +
                      ", and this command runs outside it"),
            std::string::npos)
      << said;
  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 20s), 0) << testing::HostLog(dir);
}

}  // namespace
}  // namespace quillmere::cmd

// A user whose home folder's name isn't ASCII: the built program finds the
// agents' sessions and their accounts there, keeps a phone's files in the
// Downloads folder there, and its guard judges `~` as the folder the agent's
// shell expands, HOME as it stands rather than the password entry's.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agents/guard/settings.h"
#include "cmd/quillmere-host/program_files_testing.h"
#include "cmd/quillmere-host/program_testing.h"
#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"
#include "core/protocol/kinds.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "J\u00fcrgen \u5c71\u7530";

using testing::NextWhere;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ProgramHome, TheAgentsOfAHomeNamedInAnyLanguageAreFoundThere) {
  const base::TempDir temp("qm-program-home");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data", home = dir / kUser;
  // A Claude Code session with no terminal, known by its status file (this test's process stands in for the
  // agent), and the account the agent is signed in with.
  const fs::path project = home / "notes";
  fs::create_directories(project / ".git");
  fs::create_directories(home / ".claude" / "sessions");
  std::ofstream(home / ".claude" / "sessions" / (std::to_string(getpid()) + ".json"))
      << R"({"pid":)" << getpid() << R"(,"sessionId":"s-home","cwd":")" << project.string()
      << R"(","startedAt":)" << NowMs() << R"(,"kind":"bg","status":"busy","name":"Tidy the notes"})";
  std::ofstream(home / ".claude.json")
      << R"({"oauthAccount":{"accountUuid":"u-home","emailAddress":"juergen@example.com"}})";

  const int port = testing::FreePort();
  ASSERT_GT(port, 0);
  const std::vector<std::string> env = {"HOME=" + home.string(), "QUILLMERE_DOWNLOADS"};
  const pid_t host = testing::StartHost(dir, data, port, {.env = env});
  testing::Reaped reaped{host};
  ASSERT_TRUE(testing::HostMade(dir, {data / "running.json"}, 10s));
  auto phone = testing::PairedPhone(dir, data, port, 0x4A);
  ASSERT_TRUE(phone);

  phone->Send(protocol::kClientInfo, R"({"name":"Phone","agentSessions":1})");
  phone->Send(protocol::kAgentWatch, R"({"on":true})");
  const base::Json sessions = NextWhere(
      *phone, protocol::kAgentSessions,
      // A snapshot may tell the process before its status file is read: the one after names it.
      [](const base::Json& j) {
        return j.is_object() && j["sessions"].is_array() &&
               j["sessions"].dump().find("Tidy the notes") != std::string::npos;
      },
      15s);
  ASSERT_TRUE(sessions.is_object()) << testing::HostLog(dir);
  EXPECT_NE(sessions["sessions"].dump().find("Tidy the notes"), std::string::npos) << sessions.dump();

  phone->Send(protocol::kLimitsWatch, R"({"on":true})");
  const base::Json limits = NextWhere(
      *phone, protocol::kAgentLimits,
      [](const base::Json& j) { return j.is_object() && j.dump().find("juergen@example.com") != std::string::npos; },
      15s);
  EXPECT_TRUE(limits.is_object()) << "no snapshot with the home's account: " << testing::HostLog(dir);

  // A file whose name isn't ASCII either lands in the home's Downloads folder under its own name.
  const std::string name = "\u30d5\u30a1\u30a4\u30eb.txt";
  const auto given = testing::GiveFile(*phone, 5, name, "notes for later\n", 10s);
  ASSERT_TRUE(given) << testing::HostLog(dir);
  EXPECT_EQ(given->status, files::kSavedOk);
  EXPECT_EQ(given->name, name);
  EXPECT_EQ(base::ReadFile(home / "Downloads" / "Quillmere" / name).value_or(""), "notes for later\n");

  phone.reset();
  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 10s), 0) << testing::HostLog(dir);

  // The guard's hook, as the agent runs it in the project: removing a file under `~` in the project is the
  // project's business and passes without a word, and one under `~` outside it is not (with no host to ask, that
  // step falls back at once).
  agents::guard::Settings on;
  on.on = true;
  ASSERT_TRUE(on.Save(data));
  const auto judged = [&](const std::string& command) {
    const fs::path input = dir / "event.json";
    std::ofstream(input) << R"({"session_id":"s-home","cwd":")" << project.string()
                         << R"(","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":")"
                         << command << R"("},"tool_use_id":"toolu_home"})";
    const pid_t hook = testing::StartProgram(dir, {"-dir", data.string(), "agent-hook", "--guard", "claude-code"},
                                             "hook", {.desktop = false, .env = env}, input);
    EXPECT_EQ(testing::Wait(hook, 30s), 0);
    return base::ReadFile(dir / "hook.out").value_or("");
  };
  EXPECT_EQ(judged("rm ~/notes/old.txt"), "");
  EXPECT_NE(judged("rm ~/old.txt").find("\"permissionDecision\":\"deny\""), std::string::npos);
}

}  // namespace
}  // namespace quillmere::cmd

#include "cmd/quillmere-host/agent_sessions_command.h"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "agents/fixture_testing.h"
#include "agents/sessions/engine.h"
#include "cmd/quillmere-host/agent_context_command.h"
#include "features/apps/fake_focus.h"
#include "features/apps/fake_shell.h"

namespace quillmere::cmd {
namespace {

using namespace std::chrono_literals;

// The engine over a proc folder with no agent in it, a home folder of its
// own and a shell the test sets; a watch second of 10 ms.
class AgentSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agents::testing::AddProc(root_.path(), {1, 0, 1, 0, -1, "systemd", {"/sbin/init"}, "", ""});
    flags_.dir = (data_.path() / "data").string();
  }
  // The watch runs on the test's clock, which only its pauses move.
  int Run(std::vector<std::string> args, base::Duration between = 1ms) {
    out_.str("");
    err_.str("");
    return AgentSessions({flags_, std::move(args), in_, out_, err_}, {shell_, focus_, nullptr},
                         {.root = root_.str(),
                          .home = home_.str(),
                          .between = between,
                          .second = 10ms,
                          .now = [this] { return now_; },
                          .pause = [this](base::Duration d) { now_ += d; }});
  }

  agents::testing::TempDir root_, home_, data_;
  std::shared_ptr<apps::FakeShell> shell_ = std::make_shared<apps::FakeShell>();
  std::shared_ptr<apps::FakeFocus> focus_ = std::make_shared<apps::FakeFocus>();
  GlobalFlags flags_;
  std::istringstream in_;
  std::ostringstream out_, err_;
  std::chrono::steady_clock::time_point now_;
};

TEST_F(AgentSessionsTest, ArgumentsAreReadLeftToRightAndANumberOnlyCountsLast) {
  struct Case {
    std::vector<std::string> args;
    bool usage;
  };
  const std::vector<Case> cases = {
      {{"--detail"}, true},          {{"--watch", "0"}, true},           {{"--watch", "5", "--detail"}, true},
      {{"5"}, true},                 {{"--watch", "x"}, true},           {{"--watch", "2"}, false},
      {{"-watch", "--detail", "2"}, false}, {{"2", "--detail", "--watch"}, false},
  };
  for (const auto& c : cases) {
    const int status = Run(c.args);
    EXPECT_EQ(status, c.usage ? kExitUsage : kExitOk) << c.args[0] << " " << c.args.size();
    EXPECT_EQ(err_.str().ends_with("usage: quillmere-host agent-sessions [--watch [--detail] [seconds]]\n"), c.usage)
        << c.args[0];
  }
}

TEST_F(AgentSessionsTest, OnceWithNoSessionsGivesTheCostsAnEmptyCountAndTheEmptyPayload) {
  // With no session found by the first look there is nothing to look at again later: no pause (an hour here).
  ASSERT_EQ(Run({}, std::chrono::hours(1)), kExitOk) << err_.str();
  const std::string text = out_.str();
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^cost of a check: windows [0-9.]+ ms \(0\), process table [0-9.]+ ms \(1 processes\), )"
                       R"(sessions and their state [0-9.]+ ms; of the reports alone \(every second\) [0-9.]+ ms\n)")))
      << text;
  EXPECT_TRUE(text.ends_with("0 session(s):\nAGENT_SESSIONS:\n{\"sessions\":[],\"v\":1}\n")) << text;
}

TEST_F(AgentSessionsTest, ASilentShellIsSaidOnceAndTheWatchPrintsOnlyChanges) {
  class Silent : public apps::FakeShell {
   public:
    base::Result<apps::Windows> ListWindows() override { return base::Fail("no reply"); }
  };
  shell_ = std::make_shared<Silent>();
  ASSERT_EQ(Run({"--watch", "--detail", "5"}), kExitOk) << err_.str();
  const std::string text = out_.str();
  const std::string warning =
      ShellSilent(base::Error("no reply"), flags_.dir, " (no windows: no apps, titles or answers)");
  EXPECT_EQ(err_.str(), warning) << "said once, on standard error";
  EXPECT_EQ(text.find("shell helper"), std::string::npos) << text;
  // The first payload at once, then no change to print; a check line on every other pass of the five.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n  0\.0 s \{"sessions":\[\],"v":1\}\n)"))) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '{'), 1) << text;
  const std::regex check(R"( s check: windows )");
  const auto checks = std::distance(std::sregex_iterator(text.begin(), text.end(), check), std::sregex_iterator());
  EXPECT_EQ(checks, 3) << text;
  EXPECT_NE(text.find(" (what 0 of them are doing: 0 bytes read in "), std::string::npos) << text;
}

TEST_F(AgentSessionsTest, OnceWithASessionDescribesItAndPrintsItsPayload) {
  const std::string project = (home_.path() / "src" / "api").string();
  std::filesystem::create_directories(project);
  const uint64_t tty = agents::testing::Dev(136, 2);
  agents::testing::AddProc(root_.path(), {100, 1, 100, 0, -1, "gnome-terminal-", {"/usr/libexec/gnome-terminal-server"}, "", ""});
  agents::testing::AddProc(root_.path(), {120, 100, 120, tty, 130, "bash", {"bash"}, "/usr/bin/bash", project});
  agents::testing::AddProc(root_.path(), {130, 120, 130, tty, 130, "claude", {"claude"}, "/opt/claude", project});
  // Only this user's agents count.
  agents::testing::WriteText(root_.path() / "130" / "status",
                             "Uid:\t" + std::to_string(agents::sessions::CurrentUid()) + "\n");
  ASSERT_EQ(Run({}), kExitOk) << err_.str();
  const std::string text = out_.str();
  const size_t count = text.find("1 session(s):\n  ");
  ASSERT_NE(count, std::string::npos) << text;
  const size_t payload = text.find("\nAGENT_SESSIONS:\n{\"sessions\":[{");
  ASSERT_NE(payload, std::string::npos) << text;
  EXPECT_NE(text.find("\"id\":\"130-", payload), std::string::npos) << text;
  EXPECT_NE(text.find("\"tool\":\"claude-code\"", payload), std::string::npos) << text;
}

TEST(AgentSessionsText, SizesForPeople) {
  EXPECT_EQ(Size(0), "0 bytes");
  EXPECT_EQ(Size(1023), "1023 bytes");
  EXPECT_EQ(Size(1536), "1.5 KiB");
  EXPECT_EQ(Size(1048575), "1024.0 KiB");
  EXPECT_EQ(Size(3 * 1048576 / 2), "1.5 MiB");
}

}  // namespace
}  // namespace quillmere::cmd

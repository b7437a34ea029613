#include "cmd/quillmere-host/agent_context_command.h"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "agents/fixture_testing.h"
#include "core/base/format.h"
#include "core/base/path_text.h"
#include "core/base/platform.h"
#include "core/base/temp_dir_testing.h"
#include "features/apps/fake_focus.h"
#include "features/apps/fake_shell.h"
#include "net/store/store.h"

namespace quillmere::cmd {
namespace {

using agents::testing::AddProc;
using agents::testing::Dev;
using agents::testing::WriteText;

// A terminal (pid 100) whose second tab runs Claude Code in a project, an
// editor (pid 400, two windows) with Claude Code in a panel, and a process
// without windows (pid 700).
class AgentContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = base::PathText(fixture_.path() / "home");
    project_ = base::PathText(fixture_.path() / "src" / "api");
    std::filesystem::create_directories(base::PathFromText(project_));
    const auto& r = root_.path();
    AddProc(r, {1, 0, 1, 0, -1, "systemd", {"/sbin/init"}, "", ""});
    AddProc(r, {100, 1, 100, 0, -1, "gnome-terminal-", {"/usr/libexec/gnome-terminal-server"}, "", ""});
    AddProc(r, {110, 100, 110, Dev(136, 1), 110, "bash", {"bash"}, "/usr/bin/bash", home_});
    AddProc(r, {120, 100, 120, Dev(136, 2), 130, "bash", {"bash"}, "/usr/bin/bash", project_});
    AddProc(r, {130, 120, 130, Dev(136, 2), 130, "claude", {"claude"}, "/opt/claude", project_});
    AddProc(r, {400, 1, 400, 0, -1, "code", {"/usr/share/code/code"}, "", ""});
    AddProc(r, {410, 400, 410, Dev(136, 5), 411, "bash", {"bash"}, "", project_});
    AddProc(r, {411, 410, 411, Dev(136, 5), 411, "claude", {"claude"}, "/opt/claude", project_});
    AddProc(r, {700, 1, 700, 0, -1, "backupd", {"backupd"}, "", ""});
    for (int i = 1; i <= 13; ++i) {
      WriteText(base::PathFromText(home_) / base::PathFromText(base::Sprintf(".claude/commands/c%02d.md", i)),
                "Step\n");
    }
    shell_->windows.windows = {Win(1, 100, "org.gnome.Terminal", "Terminal", "\u2733 api", {10, 20, 800, 600}),
                               Win(2, 400, "code", "Code", "api - Code"), Win(3, 400, "code", "Code", "web - Code"),
                               Win(4, 100, "org.gnome.Terminal", "Terminal", "other")};
    apps::Focus focus;
    focus.window = shell_->windows.windows[0];
    focus.screen = {0, 0, 1920, 1080, true};
    focus_->Set(focus);
    flags_.dir = "/data/qm";
    linked_ = agents::testing::CanLink();
  }
  // The folder as the tabs show it: read through the process's link, so
  // empty where links cannot be made.
  std::string Shown(const std::string& folder) const { return linked_ ? folder : ""; }

  static apps::Window Win(uint64_t id, int pid, std::string app, std::string name, std::string title,
                          agents::Rect frame = {}) {
    apps::Window w;
    w.id = id;
    w.pid = pid;
    w.app = std::move(app);
    w.app_name = std::move(name);
    w.title = std::move(title);
    w.x = int64_t(frame.x);
    w.y = int64_t(frame.y);
    w.w = int64_t(frame.w);
    w.h = int64_t(frame.h);
    return w;
  }

  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return AgentContext({flags_, std::move(args), in_, out_, err_}, {shell_, focus_, nullptr},
                        {.root = root_.str(), .home = base::PathFromText(home_)});
  }
  // The output with every cost written as "T".
  std::string Costs() const {
    return std::regex_replace(out_.str(), std::regex(R"([0-9]+\.[0-9]{2} ms|[0-9.]+[µmn]?s\b)"), "T");
  }

  agents::testing::TempDir root_, fixture_;
  std::string home_, project_;
  bool linked_ = true;
  std::shared_ptr<apps::FakeShell> shell_ = std::make_shared<apps::FakeShell>();
  std::shared_ptr<apps::FakeFocus> focus_ = std::make_shared<apps::FakeFocus>();
  GlobalFlags flags_;
  std::istringstream in_;
  std::ostringstream out_, err_;
};

TEST_F(AgentContextTest, ShowsTheFrontTerminalItsAgentAndTheAgentsUnderOtherWindows) {
  ASSERT_EQ(Run({}), kExitOk) << err_.str();
  const std::string text = Costs();
  const std::string want_head =
      "in front: Terminal (org.gnome.Terminal, pid 100, gnome-terminal-): a terminal app\n"
      "window: \"\u2733 api\" at 10,20 800×600 on a 1920×1080 screen\n"
      "cost: focus T, process table T (9 processes), agents T\n"
      "terminal: true\n"
      "  pts/1: no AI tool, pid 110, last input unknown, in " + Shown(home_) + "\n"
      "  pts/2: Claude Code, pid 130, last input unknown, in " + Shown(project_) + "\n"
      "agent in front: pts/2: Claude Code, pid 130, last input unknown, in " + Shown(project_) + "\n"
      "whole check: T\nown commands: 13\n";
  ASSERT_TRUE(text.starts_with(want_head)) << text;
  // Twelve of the thirteen commands, then the record a phone gets.
  const std::string rest = text.substr(want_head.size());
  EXPECT_TRUE(rest.starts_with("  /c01 (command, user): ") || rest.starts_with("  c01 (command, user): ")) << rest;
  EXPECT_NE(rest.find("c12 (command, user)"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("c13 (command, user)"), std::string::npos) << rest;
  const size_t record = rest.find("AGENT_CONTEXT:\n{");
  ASSERT_NE(record, std::string::npos) << rest;
  EXPECT_NE(rest.find("c13", record), std::string::npos);  // the record carries every command
  // The editor once for its two windows; the terminal's own second window never.
  EXPECT_TRUE(text.ends_with("agents under other windows:\n"
                             "  Code: pts/5: Claude Code, pid 411, last input unknown, in " + Shown(project_) + "\n"))
      << text;
  EXPECT_EQ(err_.str(), "");
}

TEST_F(AgentContextTest, AProcessWithoutWindowsIsShownByItsIdAndName) {
  ASSERT_EQ(Run({"700", "extra"}), kExitOk) << err_.str();
  const std::string text = Costs();
  EXPECT_TRUE(text.starts_with("in front: backupd (, pid 700, backupd): not a known terminal app (its terminals are panels)\n"
                               "window: \"\" at 0,0 0×0 on a 1920×1080 screen\n"))
      << text;
  EXPECT_NE(text.find("terminal: false\nagent in front: none\n"), std::string::npos) << text;
}

// The line for a silent shell goes to standard error and says what is missing: on Linux the helper lives in the
// desktop session of the host of the data folder, so whether one holds it decides what is said.
TEST_F(AgentContextTest, ASilentShellIsSaidAndNothingInFrontEndsIt) {
  focus_->Set({});
  focus_->SetFailure(base::Error("no reply"));
  const base::TempDir held("qm-agent-context-held");
  auto host = store::Store::Open(held.path());
  ASSERT_TRUE(host);
  ASSERT_TRUE((*host)->ClaimRunning());
  const std::string silent = "the desktop's shell helper didn't answer (no reply): ";
  const struct {
    std::string dir;
    std::string said;
  } cases[] = {
      {"/data/qm", base::kWindows ? "this command reads the desktop of the session it runs in\n"
                                  : "it lives in the desktop session of a running Quillmere, and none runs with -dir "
                                    "/data/qm (start one: quillmere-host run)\n"},
      {base::PathText(held.path()), base::kWindows ? "this command reads the desktop of the session it runs in\n"
                                            : "it lives in the desktop session of the Quillmere running with -dir " +
                                                  base::PathText(held.path()) +
                                                  ", and this command runs outside it (run it in a terminal of that "
                                                  "session)\n"},
  };
  for (const auto& c : cases) {
    flags_.dir = c.dir;
    ASSERT_EQ(Run({}), kExitOk);
    EXPECT_EQ(err_.str(), silent + c.said);
    EXPECT_EQ(out_.str(), "nothing in front\n");
  }
}

TEST_F(AgentContextTest, OnlyANumberIsAProcessId) {
  for (const char* bad : {"x", "-3", "12a", ""}) {
    EXPECT_EQ(Run({bad}), kExitUsage) << bad;
    EXPECT_TRUE(err_.str().ends_with("isn't a word it takes\nusage: quillmere-host agent-context [pid]\n")) << err_.str();
    EXPECT_EQ(out_.str(), "");
  }
}

TEST(AgentContextText, CostsInMillisecondsAndTabsForPeople) {
  const auto start = std::chrono::steady_clock::now() - std::chrono::microseconds(1234);
  const std::string since = Since(start);
  ASSERT_TRUE(std::regex_match(since, std::regex(R"([0-9]+\.[0-9]{2} ms)"))) << since;
  EXPECT_GE(std::stod(since), 1.23) << since;
  agents::Tab tab;
  tab.pid = 42;
  tab.tty = Dev(136, 7);
  tab.tool = agents::Codex;
  tab.directory = "/w";
  const base::Time now{std::chrono::seconds(1'000'000)};
  tab.last_input = now - std::chrono::milliseconds(90'400);
  EXPECT_EQ(DescribeTab(tab, now), "pts/7: Codex, pid 42, last input 1m30s ago, in /w");
}

}  // namespace
}  // namespace quillmere::cmd

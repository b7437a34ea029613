#include "cmd/quillmere-host/agent_limits_command.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::cmd {
namespace {

TEST(AgentLimitsCommandTest, RefusesArgumentsThatAskForNeitherWatchingNorAsking) {
  GlobalFlags flags;
  const base::TempDir unused("qm-limits-command");
  flags.dir = base::PathText(unused / "never");
  std::istringstream in;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--ask", "5"}, {"--watch", "0"}, {"--watch", "x"}, {"watch"}, {"--asking"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(AgentLimitsCommand({flags, args, in, out, err}), kExitUsage) << args[0];
    EXPECT_TRUE(err.str().ends_with("usage: quillmere-host agent-limits [--watch [seconds] | --ask]\n")) << err.str();
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(flags.dir));
}

TEST(AgentLimitsCommandTest, ReportsWhatAPhoneWouldSeeWithoutWritingTheStore) {
  const base::TempDir dir("qm-limits-command");
  GlobalFlags flags;
  flags.dir = dir.str();
  flags.name = "Desk";
  std::istringstream in;
  std::ostringstream out, err;
  ASSERT_EQ(AgentLimitsCommand({flags, {}, in, out, err}), kExitOk) << err.str();
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("Claude Code folders: [")) << text;
  EXPECT_NE(text.find("\nAGENT_LIMITS:\n{\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Claude Code: "), std::string::npos);
  EXPECT_NE(text.find("  Codex: "), std::string::npos);
  EXPECT_NE(text.find("\nreading cost: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "agent-limits.json"));
}

TEST(AgentLimitsCommandTest, TimesOfDayReadAsPeopleWriteThem) {
  const std::string t = LocalDayTime(1700000000000, true);  // a Tuesday or Wednesday, depending on the zone
  EXPECT_TRUE(t.starts_with("Tue Nov 14 ") || t.starts_with("Wed Nov 15 ")) << t;
  EXPECT_EQ(t.size(), std::string("Tue Nov 14 22:13:20").size());
  EXPECT_EQ(LocalDayTime(1700000000000, false).size(), std::string("Tue Nov 14 22:13").size());
}

}  // namespace
}  // namespace quillmere::cmd

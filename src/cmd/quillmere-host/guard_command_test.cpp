/*
 * Runs GuardCommand directly on a temporary data folder, without the program's main. The agents'
 * folders are created inside it, and creating one is what makes that agent count as set up.
 * Settings and hooks stay on disk between the runs of one test, so the order of the runs matters.
 */
#include "cmd/quillmere-host/guard_command.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/command_testing.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;

// default_dir is left empty, so OwnDir is true and the agents' real settings in the home folder
// are not used.
class GuardCommandTest : public ::testing::Test {
 protected:
  // A data folder of its own: the agents' folders are looked for inside it.
  void SetUp() override { flags_.dir = temp_.path(); }
  using Outcome = testing::Outcome;
  Outcome Run(std::vector<std::string> words) { return testing::RunCommand(GuardCommand, flags_, std::move(words)); }
  base::TempDir temp_{"qm-guard-command"};
  GlobalFlags flags_;
};

// The usage is searched for with a line break before it, which proves that a reason was printed
// first. The last check shows that 60 still belongs to the range.
TEST_F(GuardCommandTest, RefusesWordsOutsideTheirSets) {
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"timeout", "0"}, {"timeout", "61"}, {"timeout"}, {"fallback", "ask"}, {"loop", "maybe"}, {"dance"}}) {
    const Outcome o = Run(words);
    EXPECT_EQ(o.status, kExitUsage) << words[0];
    EXPECT_NE(o.err.find("\nusage: quillmere-host guard [on|off] [timeout <minutes>]"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(Run({"timeout", "60"}).status, kExitOk);
}

TEST_F(GuardCommandTest, ChangesAndReportsTheHooksItAddedOrTookOut) {
  const Outcome none = Run({"on"});
  EXPECT_EQ(none.out.find("Added"), std::string::npos);
  EXPECT_TRUE(none.out.starts_with("Only clearly safe steps go through on their own;")) << none.out;
  // The two leading spaces pick out the status line; the name alone also occurs in the message
  // that no hook is in place.
  EXPECT_EQ(none.out.find("  Claude Code:"), std::string::npos);
  // With neither agent set up the guard holds nothing, and says what puts the hook in.
  const std::string claude = base::PathText(flags_.dir / ".claude"), codex = base::PathText(flags_.dir / ".codex");
  EXPECT_EQ(none.status, kExitOk);
  EXPECT_NE(none.out.find("No hook is in place: neither Claude Code nor Codex is set up here (no " + claude + ", no " +
                          codex + "), so their steps don't ask yet. Install Claude Code or Codex and run it once, then "
                                  "run quillmere-host guard on again.\n"),
            std::string::npos)
      << none.out;

  fs::create_directories(flags_.dir / ".claude");
  // The guard has been on since the first run. The hook is added now because the agent's folder
  // has appeared, not because the setting changed.
  const Outcome added = Run({"off", "on", "timeout", "5", "fallback", "computer"});  // the later word wins
  EXPECT_NE(added.out.find("Added Quillmere's hook to Claude Code ("), std::string::npos) << added.out;
  EXPECT_NE(added.out.find("With no answer in 5 min, the tool asks on this computer.\n"), std::string::npos);
  EXPECT_NE(added.out.find("  Claude Code: the hook is in its settings.\n"), std::string::npos);
  EXPECT_EQ(added.out.find("No hook is in place"), std::string::npos);

  // An agent set up after the guard went on has no hook until guard on runs again.
  fs::create_directories(flags_.dir / ".codex");
  // Run without words, so it must report the missing hook without adding it; otherwise the next
  // run would have nothing to add.
  const Outcome later = Run({});
  EXPECT_NE(later.out.find("  Codex: no hook.\nRun quillmere-host guard on again to put the hook in.\n"), std::string::npos)
      << later.out;
  EXPECT_NE(Run({"on"}).out.find("Added Quillmere's hook to Codex ("), std::string::npos);

  // The two alerts are set to opposite values, so a mix-up between them would show in the last
  // line.
  const Outcome off = Run({"off", "loop", "off", "long", "on"});
  EXPECT_NE(off.out.find("Took Quillmere's hook out of Claude Code ("), std::string::npos) << off.out;
  EXPECT_NE(off.out.find("Your AI's steps don't wait for your phone"), std::string::npos);
  EXPECT_TRUE(off.out.ends_with("Alerts: stuck sessions off, slow sessions on. Steps allowed for good: 0.\n")) << off.out;
}

}  // namespace
}  // namespace quillmere::cmd

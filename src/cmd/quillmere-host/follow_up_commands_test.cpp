#include "cmd/quillmere-host/follow_up_commands.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "agents/resume/book.h"
#include "agents/resume/local.h"
#include "awake/keeper.h"
#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "cmd/quillmere-host/command_testing.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;

using testing::Outcome;

Outcome Command(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-dir", dir.string()};
  all.insert(all.end(), args.begin(), args.end());
  return testing::RunMain(all);
}

TEST(FollowUpCommands, UsageErrors) {
  base::TempDir dir("qm-follow-ups");
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"awake", "battery"}, "usage: quillmere-host awake [battery on|off]\n"},
      {{"awake", "battery", "yes"}, "usage: quillmere-host awake [battery on|off]\n"},
      {{"awake", "on"}, "usage: quillmere-host awake [battery on|off]\n"},
      {{"continues", "cancel"}, "usage: quillmere-host continues [cancel <id|all>]\n"},
      {{"continues", "drop", "all"}, "usage: quillmere-host continues [cancel <id|all>]\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = Command(dir.path(), c.args);
    EXPECT_EQ(o.status, kExitUsage) << c.args.back();
    EXPECT_TRUE(o.err.ends_with(c.usage)) << o.err;
  }
}

TEST(FollowUpCommands, AwakeSavesAndShowsTheBatterySetting) {
  base::TempDir dir("qm-follow-ups");
  const fs::path data = dir.path() / "new" / "Quillmere";
  Outcome o = Command(data, {"awake", "battery", "off"});
  EXPECT_EQ(o.status, kExitOk);
  EXPECT_TRUE(o.out.starts_with("While your AI works or waits for you, this computer stays awake when it's plugged in."));
  EXPECT_TRUE(fs::exists(data / awake::kFile));
  o = Command(data, {"awake", "battery", "on"});
  EXPECT_EQ(o.out, "While your AI works or waits for you, this computer stays awake, plugged in or on battery.\n");
  EXPECT_TRUE(awake::Load(data));
  EXPECT_EQ(Command(data, {"awake"}).out, o.out);
}

TEST(FollowUpCommands, ContinuesListsAndAsksToCancel) {
  base::TempDir dir("qm-follow-ups");
  EXPECT_EQ(Command(dir.path(), {"continues"}).out, "No continue is scheduled.\n");
  resume::Book book;
  resume::Entry e;
  e.id = "c0123456789abcdef";
  e.edit = "e1";
  e.account = "claude-code:x";
  e.tool_name = "Claude Code";
  e.session = "4242-1749538680";
  e.text = "say \"go\"";
  e.state = "scheduled";
  e.due = 1749542400000;
  book.Add(e);
  e.id = "c1111111111111111";
  e.session = "77-1749538680";
  e.state = "typed";
  book.Add(e);
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / resume::kBookFile, book.Encode()));
  Outcome o = Command(dir.path(), {"continues"});
  EXPECT_EQ(o.status, kExitOk);
  EXPECT_TRUE(o.out.starts_with("c0123456789abcdef  Claude Code · 4242-1749538680: types \"say \\\"go\\\"\" at "))
      << o.out;
  EXPECT_EQ(o.out.find("c1111111111111111"), std::string::npos);
  EXPECT_NE(o.out.find("\nWhile one waits, this computer stays awake"), std::string::npos);
  o = Command(dir.path(), {"continues", "cancel", " all "});
  EXPECT_EQ(o.out, "Asked. The running host cancels it within 30 seconds, and the phone hears it.\n");
  EXPECT_EQ(base::ReadFile(dir.path() / resume::kCancelFile).value(), "all\n");
}

}  // namespace
}  // namespace quillmere::cmd

#include "agents/commands.h"

#include <gtest/gtest.h>

#include "agents/fixture_testing.h"
#include "core/base/path_text.h"

namespace quillmere::agents {
namespace {

using testing::TempDir;
using testing::WriteText;
namespace fs = std::filesystem;

std::vector<std::string> Names(const std::vector<Command>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name);
  return out;
}

class CommandsTest : public ::testing::Test {
 protected:
  fs::path Home(std::string_view sub) { return dir_.path() / "home" / base::PathFromText(sub); }
  fs::path Project(std::string_view sub) { return dir_.path() / "proj" / base::PathFromText(sub); }
  std::string home() { return base::PathText(dir_.path() / "home"); }
  std::string project() { return base::PathText(dir_.path() / "proj"); }

  TempDir dir_;
};

TEST_F(CommandsTest, ClaudeSourcesInOrderWithLaterOnesWinning) {
  WriteText(Home(".claude/commands/review.md"), "# Review the change\n");
  WriteText(Home(".claude/commands/fix.md"), "Fix it\n");
  WriteText(Home(".claude/commands/git/sub/deep.md"), "two levels down\n");
  WriteText(Home(".claude/commands/a/b/c/too-deep.md"), "three levels down\n");
  WriteText(Home(".claude/commands/has space.md"), "skipped\n");
  WriteText(Home(".claude/commands/.hidden.md"), "skipped\n");
  WriteText(Home(".claude/commands/notes.txt"), "not markdown\n");
  WriteText(Home(".claude/skills/fix/SKILL.md"), "---\nname: fix\ndescription: the skill\n---\n");
  WriteText(Home(".claude/skills/plain/SKILL.md"), "---\nname: not valid!\ndescription: >\n  folded\n  lines\n---\n");
  WriteText(Home(".claude/skills/.git/SKILL.md"), "---\nname: hidden\n---\n");
  WriteText(Project(".claude/commands/review.md"), "---\ndescription: \"the project's review\"\n---\nbody\n");

  Commands cmds(home());
  const auto list = cmds.For("claude-code", project());
  EXPECT_EQ(Names(list), (std::vector<std::string>{"/deep", "/fix", "/plain", "/review"}));
  for (const auto& c : list) {
    if (c.name == "/fix") {
      EXPECT_EQ(c.kind, "skill");  // the user skill replaces the user command
      EXPECT_EQ(c.description, "the skill");
    }
    if (c.name == "/plain") {
      EXPECT_EQ(c.description, "folded lines");
    }
    if (c.name == "/review") {
      EXPECT_EQ(c.scope, "project");
      EXPECT_EQ(c.description, "the project's review");
    }
  }
  // A project folder equal to the home folder gives only the user's commands.
  EXPECT_EQ(cmds.For("claude-code", home()).size(), 4u);
  EXPECT_TRUE(cmds.For("aider", project()).empty());
}

TEST_F(CommandsTest, CodexAndGeminiSources) {
  WriteText(Home(".codex/prompts/ship.md"), "Ship it\n");
  WriteText(Home(".codex/prompts/sub/nested.md"), "depth 1 only\n");
  WriteText(Home(".codex/skills/tidy/SKILL.md"), "---\ndescription: tidy up\n---\n");
  WriteText(Project(".codex/skills/lint/SKILL.md"), "---\nname: lint\n---\n");
  WriteText(Home(".gemini/commands/plan.toml"), "description = \"Plan the work\"\nprompt = \"x\"\n");
  WriteText(Home(".gemini/commands/git/pr/open.toml"), "description='Open a PR'\n");
  WriteText(Home(".gemini/commands/a/b/c/deep.toml"), "description = 'no'\n");
  WriteText(Home(".gemini/commands/bad name/x.toml"), "description = 'no'\n");

  Commands cmds(home());
  const auto codex = cmds.For("codex", project());
  EXPECT_EQ(Names(codex), (std::vector<std::string>{"/prompts:ship", "$tidy", "$lint"}));
  EXPECT_EQ(codex[0].kind, "prompt");
  EXPECT_EQ(codex[2].scope, "project");
  EXPECT_EQ(codex[2].description, "");
  const auto gemini = cmds.For("gemini", "");
  EXPECT_EQ(Names(gemini), (std::vector<std::string>{"/git:pr:open", "/plan"}));
  EXPECT_EQ(gemini[0].description, "Open a PR");
}

TEST_F(CommandsTest, ProjectSourcesStayInsideTheProject) {
  WriteText(dir_.path() / "outside.md", "# secret outside\n");
  WriteText(Project(".claude/commands/inside.md"), "inside\n");
  std::error_code ec;
  fs::create_symlink(dir_.path() / "outside.md", Project(".claude/commands/linked.md"), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here";
  fs::create_directories(Home(".claude/commands"));
  fs::create_symlink(dir_.path() / "outside.md", Home(".claude/commands/user-linked.md"));
  Commands cmds(home());
  EXPECT_EQ(Names(cmds.For("claude-code", project())), (std::vector<std::string>{"/user-linked", "/inside"}));
}

TEST_F(CommandsTest, CachedForItsLifetimeAndCapped) {
  for (int i = 0; i < 400; ++i) WriteText(Home(".claude/commands/c" + std::to_string(1000 + i) + ".md"), "x\n");
  Commands cmds(home(), std::chrono::seconds(15));
  const auto t0 = Commands::Clock::now();
  auto list = cmds.For("claude-code", "", t0);
  ASSERT_EQ(list.size(), kMaxCommands);
  EXPECT_EQ(list.front().name, "/c1000");
  WriteText(Home(".claude/commands/a-new.md"), "x\n");
  EXPECT_EQ(cmds.For("claude-code", "", t0 + std::chrono::seconds(14)).front().name, "/c1000");
  EXPECT_EQ(cmds.For("claude-code", "", t0 + std::chrono::seconds(15)).front().name, "/a-new");
}

TEST(CommandText, DescriptionsAndFrontMatter) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"# Title line\nmore", "Title line"},
      {"\n\n  ## Spaced  \n", "Spaced"},
      {"---\ndescription: from the matter\n---\n# heading", "from the matter"},
      {"---\nname: x\n---\n\n# After the matter", "After the matter"},
      {"---\nname: x\nnever closed\n", ""},
      {"---\ndescription: |\n  one\n  two\n---\n", "one two"},
      {"---\r\ndescription: 'quoted'\r\n---\r\n", "quoted"},
      {"use key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789 here", nullptr},
  };
  for (const auto& c : cases) {
    if (c.want == nullptr) {
      EXPECT_EQ(internal::Describe(c.text).find("abcdefghijklmnop"), std::string::npos) << c.text;
      continue;
    }
    EXPECT_EQ(internal::Describe(c.text), c.want) << c.text;
  }
  const std::string long_text(200, 'x');
  const std::string cut = internal::OneLine(long_text);
  EXPECT_EQ(cut, std::string(159, 'x') + "\u2026");
  EXPECT_EQ(internal::OneLine("a\n\nb\u2028c"), "a b c");
  EXPECT_EQ(internal::TomlString("x = 1\ndescription = \"d\"", "description"), "d");
  EXPECT_EQ(internal::TomlString("descriptions = 'no'", "description"), "");
  EXPECT_TRUE(internal::IsName("r\u00e9sum\u00e9-2_x.y:z"));
  EXPECT_FALSE(internal::IsName(""));
  EXPECT_FALSE(internal::IsName(std::string(65, 'a')));
  EXPECT_FALSE(internal::IsName("a/b"));
}

TEST(CommandJson, AllFiveKeysInOrder) {
  EXPECT_EQ(base::WriteJson(ToJson(Command{"", "skill", "$x", "user", "codex"}), base::kJsonPhone),
            R"({"description":"","kind":"skill","name":"$x","scope":"user","tool":"codex"})");
}

}  // namespace
}  // namespace quillmere::agents

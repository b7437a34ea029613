#include "agents/tools.h"

#include <gtest/gtest.h>

namespace quillmere::agents {
namespace {

const Tool* ByID(std::string_view id) {
  for (const Tool* t : Tools()) {
    if (t->id == id) return t;
  }
  return nullptr;
}

TEST(Tools, TableAndNamedRecords) {
  ASSERT_EQ(Tools().size(), 12u);
  EXPECT_EQ(Tools()[0], ClaudeCode);
  EXPECT_EQ(Tools()[1], Codex);
  EXPECT_EQ(Tools()[2], Gemini);
  EXPECT_EQ(Tools()[11]->id, "droid");
  EXPECT_EQ(ByID("cursor-agent")->name, "Cursor Agent");
}

TEST(Tools, Match) {
  struct Case {
    std::string exe;
    std::vector<std::string> words;
    std::string want;  // tool id, "" for none
  } cases[] = {
      {"/home/u/.local/bin/claude", {"claude", "--resume"}, "claude-code"},
      {"C:\\Users\\u\\AppData\\Claude.EXE", {}, "claude-code"},
      {"/opt/bin/codex-x86_64-pc-windows-msvc.exe", {"codex-x86_64-pc-windows-msvc.exe"}, "codex"},
      {"C:\\Program Files\\nodejs\\node.exe",
       {"node", "C:\\Users\\u\\AppData\\Roaming\\npm\\node_modules\\@anthropic-ai\\claude-code\\cli.js"},
       "claude-code"},
      {"/usr/bin/npx", {"npx", "-y", "@google/gemini-cli"}, "gemini"},
      {"/usr/bin/python3.12", {"python3.12", "-m", "aider"}, "aider"},
      {"/usr/bin/python3", {"python3", "-u"}, ""},
      {"/usr/bin/python3", {"python3", ""}, ""},
      {"/usr/bin/uv", {"uv", "tool", "run", "aider"}, "aider"},
      {"/usr/bin/node", {"node", "/srv/app/server.js"}, ""},
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", {"powershell"}, ""},
      // Both names are agents: the earlier row wins.
      {"/usr/bin/gemini", {"claude"}, "claude-code"},
      {"/usr/bin/bash", {}, ""},
      {"", {}, ""},
      {"/usr/bin/node", {"node", "/x/codex.mjs"}, "codex"},
      {"/usr/bin/bun", {"bun", "x", "--bun", "opencode-ai@latest"}, "opencode"},
  };
  for (const auto& c : cases) {
    const Tool* got = Match(c.exe, c.words);
    EXPECT_EQ(got ? got->id : "", c.want) << c.exe;
  }
}

TEST(Tools, HintedByTitle) {
  struct Case {
    std::string title, want;
  } cases[] = {
      {"\u2733 Fix the build", "claude-code"},
      {"\u25D0 working", "claude-code"},
      {"[ ! ] Action Required - proj", "codex"},
      {"run cursor-agent here", "cursor-agent"},
      {"amp2 session", "amp"},
      {"GOOSE", "goose"},
      {"claudes notes", ""},
      {"bash — 80x24", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const Tool* got = HintedByTitle(c.title);
    EXPECT_EQ(got ? got->id : "", c.want) << c.title;
  }
}

TEST(Tools, MarkOf) {
  struct Case {
    std::string title, tool;
    Mark want;
  } cases[] = {
      {"\u2733 task", "claude-code", Mark::Star},
      {"\u2733 task", "codex", Mark::None},
      {"\u2800 task", "claude-code", Mark::None},
      {"\u2801 task", "codex", Mark::Spinner},
      {"\u28FF task", "gemini", Mark::Spinner},
      {"\u25D1 task", "claude-code", Mark::Spinner},
      {"[ ! ] Action Required", "codex", Mark::ActionRequired},
      {"[ ! ] Action Required", "claude-code", Mark::None},
      {"", "codex", Mark::None},
      {"plain", "claude-code", Mark::None},
  };
  for (const auto& c : cases) EXPECT_EQ(MarkOf(c.title, c.tool), c.want) << c.title << " " << c.tool;
}

TEST(Tools, SteadyTitle) {
  struct Case {
    std::string title, want;
  } cases[] = {
      {"[ ! ] Action Required[ . ] Action Required proj", "proj"},
      {"[ ! ] Action Required [ . ] Action Required proj", "[ . ] Action Required proj"},
      {"\u2733 \u2800\u00B7 * | Fix tests  ", "Fix tests"},
      {"\u28FF\u3000title", "title"},
      {"\u2733 \u2733", ""},
      {"plain title", "plain title"},
  };
  for (const auto& c : cases) EXPECT_EQ(SteadyTitle(c.title), c.want) << c.title;
}

}  // namespace
}  // namespace quillmere::agents

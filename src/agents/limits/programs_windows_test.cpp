// The Windows search rules for the agents' programs.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agents/limits/programs.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::limits {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(WindowsPrograms, ExtensionsInstallFoldersAndEditorCopies) {
  const base::TempDir temp("qm-programs");
  const fs::path home = temp.path();
  // The lookup lambda holds env by reference, so each later change to the map is seen by the next
  // call. Of the listed extensions .JS is dropped, and the others come back in lower case in their
  // listed order.
  std::map<std::string, std::string> env{{"PATHEXT", ".EXE;.JS;.CMD"}};
  const Getenv getenv = [&](const std::string& n) { return env.contains(n) ? env[n] : ""; };
  EXPECT_EQ(internal::ProgramExts(getenv), (std::vector<std::string>{".exe", ".cmd"}));
  env["PATHEXT"] = "";
  EXPECT_EQ(internal::ProgramExts(getenv), (std::vector<std::string>{".com", ".exe", ".bat", ".cmd"}));

  Touch(home / "both" / "claude.exe");
  Touch(home / "both" / "claude.cmd");
  // Both files exist; .exe stands before .cmd in the extension order, so it wins.
  EXPECT_EQ(RunnableIn(base::PathText(home / "both"), "claude", getenv), base::PathText(home / "both" / "claude.exe"));
  // A directory with a fitting name is not a program, so the result is empty.
  fs::create_directories(home / "dir" / "claude.exe");
  EXPECT_EQ(RunnableIn(base::PathText(home / "dir"), "claude", getenv), "");

  // Not on PATH: home\.local\bin comes before APPDATA\npm.
  Touch(home / "AppData" / "Roaming" / "npm" / "claude.cmd");
  Touch(home / ".local" / "bin" / "claude.exe");
  EXPECT_EQ(FindProgram("claude-code", base::PathText(home), getenv), base::PathText(home / ".local" / "bin" / "claude.exe"));
  // With PATH set, the copy there comes before both install folders, which still hold theirs.
  env["PATH"] = base::PathText(home / "both");
  EXPECT_EQ(FindProgram("claude-code", base::PathText(home), getenv), base::PathText(home / "both" / "claude.exe"));

  for (const char* v : {"v18.20.4", "v20.11.1", "v9.11.2"}) fs::create_directories(home / "nvm" / v);
  env["NVM_HOME"] = base::PathText(home / "nvm");
  const auto dirs = internal::InstallDirs(base::PathText(home), getenv);
  // Gives a version folder's index in the search order; a smaller index is searched earlier.
  const auto at = [&](const char* v) { return std::find(dirs.begin(), dirs.end(), base::PathText(home / "nvm" / base::PathFromText(v))) - dirs.begin(); };
  // Versions compare by number, newest first. As plain text, v9.11.2 would come before v20.11.1.
  EXPECT_LT(at("v20.11.1"), at("v18.20.4"));
  EXPECT_LT(at("v18.20.4"), at("v9.11.2"));

  const fs::path vs = home / ".vscode" / "extensions";
  Touch(vs / "openai.chatgpt-0.4.9-win32-x64" / "bin" / "windows-x86_64" / "codex.exe");
  Touch(vs / "openai.chatgpt-0.4.12-win32-x64" / "bin" / "windows-x86_64" / "codex.exe");
  Touch(home / ".cursor" / "extensions" / "openai.chatgpt-9.0.0" / "bin" / "x" / "codex.exe");
  const auto own = internal::OwnPrograms("codex", base::PathText(home));
  ASSERT_EQ(own.size(), 3u);
  // Here too 0.4.12 beats 0.4.9 by number. The .vscode copies come before the .cursor one,
  // although 9.0.0 is the highest version.
  EXPECT_NE(own[0].find("0.4.12"), std::string::npos);
  EXPECT_NE(own[1].find("0.4.9"), std::string::npos);
  EXPECT_NE(own[2].find(".cursor"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::agents::limits

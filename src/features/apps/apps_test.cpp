// The app keys, the terminal and editor tests, and the icon key.

#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "features/apps/apps.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace quillmere::apps {
namespace {

namespace fs = std::filesystem;

TEST(AppKinds, TerminalsAndEditors) {
  struct Case {
    const char* id;
    const char* name;
    const char* process;
    bool terminal;
    bool editor;
  } cases[] = {
      {"org.gnome.Terminal.desktop", "Terminal", "gnome-terminal-", true, false},
      {"C:\\Program Files\\WindowsApps\\Microsoft.WindowsTerminal\\WindowsTerminal.exe", "", "", true, false},
      {"Microsoft.WindowsTerminal_8wekyb3d8bbwe!App", "", "", true, false},
      {"Microsoft.WindowsTerminal_8wekyb3d8bbwe!App", "Terminal", "", true, false},
      {"C:\\Windows\\System32\\cmd.exe", "", "", true, false},
      {"C:\\Program Files\\Microsoft VS Code\\Code.exe", "Terminal", "", false, true},  // key "code"
      {"Code.exe", "", "", false, false},                                                // key "exe"
      {"", "xfce4-terminal", "", true, false},
      {"debian-uxterm", "", "", true, false},
      {"debian-code", "", "", false, true},  // only the rest of the id decides
      {"", "", "/usr/bin/my-fancy-terminal", true, false},
      {"", "", "/usr/bin/kitty/", true, false},  // a trailing "/" goes first
      {"code.desktop", "Visual Studio Code", "code", false, true},
      {"kitty", "Code", "", false, true},  // an editor key wins
      {"firefox", "Firefox", "firefox", false, false},
      {"", "", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTerminal(c.id, c.name, c.process), c.terminal) << c.id << " " << c.name << " " << c.process;
    EXPECT_EQ(IsEditor(c.id, c.name, c.process), c.editor) << c.id << " " << c.name << " " << c.process;
  }
}

TEST(AppKeys, FromTheIdTheNameAndTheProgramsLastElement) {
  using Keys = std::array<std::string, 3>;
  EXPECT_EQ(AppKeys("org.gnome.Terminal.desktop", "Terminal", "/usr/bin/gnome-terminal-server"),
            (Keys{"terminal", "terminal", "gnome-terminal-server"}));
  EXPECT_EQ(AppKeys("Microsoft.WindowsTerminal_8wekyb3d8bbwe!App", "", ""), (Keys{"windowsterminal", "", "."}));
  EXPECT_EQ(AppKeys("", "", "///"), (Keys{"", "", "/"}));
  EXPECT_EQ(AppKeys("", "", "C:\\Windows\\cmd.exe"), (Keys{"", "", "c:\\windows\\cmd.exe"}));  // only "/" separates
}

TEST(IconKey, TheIdAndThePathsTimeOrNothing) {
  const base::TempDir temp("qm-iconkey");
  const fs::path file = temp / "app";
  std::ofstream(file) << "x";
  fs::last_write_time(file, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
  EXPECT_EQ(IconKey("app", base::PathText(file)), "app@1700000000");
  EXPECT_EQ(IconKey("app", base::PathText(file)), IconKey("app", base::PathText(file)));
  fs::last_write_time(file, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000100))));
  EXPECT_EQ(IconKey("app", base::PathText(file)), "app@1700000100");  // a changed file, a new key
  EXPECT_EQ(IconKey("", base::PathText(file)), "");
  EXPECT_EQ(IconKey("app", ""), "");
  EXPECT_EQ(IconKey("app", (base::PathText(file) + "-none")), "");
  EXPECT_EQ(IconKey("app", "\\\\server\\share\\app.exe"), "");  // never touched
  EXPECT_EQ(IconKey("app", "//server/share/app"), "");
}

}  // namespace
}  // namespace quillmere::apps

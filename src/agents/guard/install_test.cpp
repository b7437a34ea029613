#include "agents/guard/install.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agents/guard/hook.h"
#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::guard {
namespace {

namespace fs = std::filesystem;

TEST(CommandFor, WritesEachSystemsLine) {
  auto no_short = ShortPathFn{};
  auto shortens = [](const std::string&) { return std::string("C:\\PROGRA~1\\QUILLM~1\\quillmere-host.exe"); };
  struct Case {
    std::string system, program, agent;
    ShortPathFn short_path;
    std::string want;
  } cases[] = {
      {"windows", "C:\\Tools\\quillmere-host.exe", "claude-code", no_short,
       "C:/Tools/quillmere-host.exe agent-hook --guard claude-code # quillmere-guard"},
      {"windows", "C:\\Program Files\\Quillmere\\quillmere-host.exe", "claude-code", shortens,
       "C:/PROGRA~1/QUILLM~1/quillmere-host.exe agent-hook --guard claude-code # quillmere-guard"},
      {"windows", "C:\\Program Files\\Quillmere\\quillmere-host.exe", "claude-code", no_short,
       "\"C:/Program Files/Quillmere/quillmere-host.exe\" agent-hook --guard claude-code # quillmere-guard"},
      {"windows", "C:\\Tools\\quillmere-host.exe", "codex", shortens,
       "\"C:/Tools/quillmere-host.exe\" agent-hook --guard codex # quillmere-guard"},
      {"linux", "/opt/it's/quillmere-host", "codex", no_short,
       "test -x '/opt/it'\\''s/quillmere-host' && exec '/opt/it'\\''s/quillmere-host' agent-hook --guard codex; "
       "echo 'Quillmere\u2019s safety guard is on but Quillmere can\u2019t be found: reinstall it or turn the guard "
       "off.' >&2; exit 0 # quillmere-guard"},
      {"linux", "/opt/q", "claude-code", no_short,
       "test -x '/opt/q' && exec '/opt/q' agent-hook --guard claude-code; printf '%s\\n' "
       "'{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"ask\","
       "\"permissionDecisionReason\":\"Quillmere\u2019s safety guard is on but Quillmere can\u2019t be found: "
       "reinstall it or turn the guard off.\"}}'; exit 0 # quillmere-guard"},
  };
  for (const Case& c : cases) {
    auto line = CommandFor(c.system, c.program, c.agent, c.short_path);
    ASSERT_TRUE(line) << c.program;
    EXPECT_EQ(*line, c.want);
  }
  for (const char* odd : {"C:\\a$b\\q.exe", "C:\\a`b\\q.exe", "C:\\%TEMP%\\q.exe", "C:\\a\"b\\q.exe"})
    EXPECT_FALSE(CommandFor("windows", odd, "claude-code", no_short)) << odd;
}

class FixtureHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home = temp_.path();
    fs::create_directories(home / ".claude");
    fs::create_directories(home / ".codex");
    places.home = base::PathText(home);
    places.getenv = [](const std::string&) { return std::string(); };
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(home / ".claude" / "settings.json", fs::perms::owner_all, ec);
    fs::remove_all(home);
  }
  std::string Read(const std::string& agent) {
    auto t = base::ReadFile(base::PathFromText(places.File(agent)));
    return t ? *t : "<missing>";
  }
  void Write(const std::string& agent, const std::string& text) {
    std::ofstream(places.File(agent), std::ios::binary) << text;
  }
  base::TempDir temp_{"qm-guard-home"};
  fs::path home;
  Places places;
};

TEST_F(FixtureHome, InstallRemoveAndRepairForEachAgent) {
  for (const std::string agent : {"claude-code", "codex"}) {
    SCOPED_TRACE(agent);
    const std::string line = "/opt/q/quillmere-host agent-hook --guard " + agent + " # quillmere-guard";
    struct Case {
      const char* name;
      std::string before;  // "<missing>" for no file
      std::string created;
    } cases[] = {
        {"no file", "<missing>", "file"},
        {"empty file", "", "empty"},
        {"user settings", "{\n    \"model\": \"opus\",\n    \"hooks\": {\"Stop\": []}\n}\n", "PreToolUse"},
        {"other hooks", "{\"hooks\": {\"PreToolUse\": [{\"matcher\": \"Bash\", \"hooks\": []}]}}", "group"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove(base::PathFromText(places.File(agent)));
      if (c.before != "<missing>") Write(agent, c.before);
      EXPECT_EQ(Status(places, agent, line), "off");
      auto created = Install(places, agent, line);
      ASSERT_TRUE(created) << created.error().message();
      EXPECT_EQ(*created, c.created);
      const std::string installed = Read(agent);
      if (c.before == "<missing>" || c.before.empty()) {
        EXPECT_EQ(installed.back(), '\n');
      }
      EXPECT_EQ(Status(places, agent, line), "on");
      EXPECT_EQ(Status(places, agent, ""), "on");
      auto again = Install(places, agent, line);  // idempotent
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, "");
      EXPECT_EQ(Read(agent), installed);

      // The program moved: repair puts the new line in, nothing else changes.
      const std::string moved = "/new/quillmere-host agent-hook --guard " + agent + " # quillmere-guard";
      EXPECT_EQ(Status(places, agent, moved), "repair");
      auto repaired = Repair(places, agent, moved);
      ASSERT_TRUE(repaired && *repaired);
      std::string want = installed;
      want.replace(want.find(line), line.size(), moved);
      EXPECT_EQ(Read(agent), want);
      EXPECT_EQ(Status(places, agent, moved), "on");

      auto removed = Remove(places, agent, *created);
      ASSERT_TRUE(removed) << removed.error().message();
      EXPECT_TRUE(*removed);
      auto parsed_before = base::ParseJson(c.before == "<missing>" || c.before.empty() ? "{}" : c.before);
      if (c.created == "file") {
        EXPECT_FALSE(fs::exists(base::PathFromText(places.File(agent))));
      } else if (c.created == "empty") {
        EXPECT_EQ(Read(agent), "");
      } else {
        auto after = base::ParseJson(Read(agent));
        ASSERT_TRUE(after);
        EXPECT_EQ(nlohmann::json::parse(after->dump()), nlohmann::json::parse(parsed_before->dump()));
      }
      auto nothing = Remove(places, agent, *created);
      ASSERT_TRUE(nothing);
      EXPECT_FALSE(*nothing);
    }
  }
}

TEST_F(FixtureHome, ErrorsLeaveTheFileAlone) {
  const std::string line = "/opt/q agent-hook --guard claude-code # quillmere-guard";
  auto gemini = Install(places, "gemini", line);
  ASSERT_FALSE(gemini);
  EXPECT_EQ(gemini.error().message(), "Quillmere can't hold gemini's steps");

  Write("claude-code", "{\"a\": 1, /* c */}");
  EXPECT_EQ(Status(places, "claude-code", line), "off");
  auto bad = Install(places, "claude-code", line);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), places.File("claude-code") + " isn't plain JSON");
  EXPECT_EQ(Read("claude-code"), "{\"a\": 1, /* c */}");

  fs::remove(base::PathFromText(places.File("claude-code")));
  EXPECT_FALSE(*Remove(places, "claude-code", ""));
  auto repair = Repair(places, "claude-code", line);
  ASSERT_FALSE(repair);
  EXPECT_EQ(repair.error().message().rfind("can't read " + places.File("claude-code") + ": ", 0), 0u);

  fs::remove_all(home / ".codex");
  EXPECT_EQ(Status(places, "codex", line), "none");
  auto missing = Install(places, "codex", line);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Codex isn't on this computer");
  EXPECT_FALSE(fs::exists(home / ".codex"));
}

#ifndef _WIN32
TEST_F(FixtureHome, KeepsPermissionsAndRefusesReadOnlyFiles) {
  const std::string line = "/opt/q agent-hook --guard claude-code # quillmere-guard";
  const std::string file = places.File("claude-code");
  Write("claude-code", "{}");
  fs::permissions(base::PathFromText(file), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(Install(places, "claude-code", line));
  EXPECT_EQ(fs::status(base::PathFromText(file)).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string installed = Read("claude-code");
  fs::permissions(base::PathFromText(file), fs::perms::owner_read);
  auto r = Remove(places, "claude-code", "hooks");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), file + " is read-only, so Quillmere left it alone");
  EXPECT_EQ(Read("claude-code"), installed);

  // A link at the settings name: the file it leads to is edited, the link stays.
  fs::permissions(base::PathFromText(file), fs::perms::owner_all);
  fs::rename(base::PathFromText(file), home / "real.json");
  fs::create_symlink(home / "real.json", base::PathFromText(file));
  ASSERT_TRUE(Remove(places, "claude-code", "hooks"));
  EXPECT_TRUE(fs::is_symlink(base::PathFromText(file)));
  EXPECT_EQ(*base::ReadFile(home / "real.json"), "{}");
}
#endif

}  // namespace
}  // namespace quillmere::agents::guard

namespace quillmere::agents::guard {
namespace {

TEST(PlacesFor, OwnFolderModeTakesOnlyCleanedVariablesInsideIt) {
#ifdef _WIN32
  const std::string dir = "C:\\data\\q", sep = "\\";
#else
  const std::string dir = "/data/q", sep = "/";
#endif
  struct Case {
    std::string codex_home, want;
  } cases[] = {
      {dir + sep + "x" + sep + ".." + sep + "codex", dir + sep + "codex"},
      {dir + sep + ".." + sep + "elsewhere", dir + sep + ".codex"},
      {dir + "-other" + sep + "codex", dir + sep + ".codex"},
      {"", dir + sep + ".codex"},
  };
  for (const Case& c : cases) {
    Places p = PlacesForWith("/home/u", base::PathFromText(dir), true, [&](const std::string& name) {
      return name == "CODEX_HOME" ? c.codex_home : std::string();
    });
    EXPECT_EQ(p.Folder("codex"), c.want) << c.codex_home;
  }
  Places plain = PlacesForWith("/home/u", base::PathFromText(dir), false, [](const std::string&) { return std::string(); });
  EXPECT_EQ(plain.Folder("claude-code"), "/home/u" + sep + ".claude");
  EXPECT_EQ(plain.Folder("gemini"), "");
}

}  // namespace
}  // namespace quillmere::agents::guard

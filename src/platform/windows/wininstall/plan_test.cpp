// Windows path rules and the install plan, from tables of Windows paths.

#include "platform/windows/wininstall/plan.h"

#include <gtest/gtest.h>

#include "platform/windows/wininstall/winpath.h"

namespace quillmere::wininstall {
namespace {

TEST(WinPath, CleanAndRelByWindowsRules) {
  struct Case {
    const char* in;
    const char* clean;
    bool abs;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"C:\\Users\\Ann\\AppData\\Local\\", "C:\\Users\\Ann\\AppData\\Local", true},
           {"c:/users//ann/./x/../Local", "c:\\users\\ann\\Local", true},
           {"C:\\..\\x", "C:\\x", true},
           {"C:relative\\x", "C:relative\\x", false},
           {"\\Users\\Ann", "\\Users\\Ann", false},
           {"\\\\server\\share\\Ann\\", "\\\\server\\share\\Ann", true},
           {"//server/share", "\\\\server\\share", true},
           {"..\\a\\..\\..\\b", "..\\..\\b", false},
           {"", ".", false},
       }) {
    EXPECT_EQ(winpath::Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(winpath::IsAbs(c.in), c.abs) << c.in;
  }
  struct RelCase {
    const char* base;
    const char* target;
    const char* rel;  // nullptr: none
  };
  for (const RelCase& c : std::initializer_list<RelCase>{
           {"C:\\A\\B", "c:\\a\\b", "."},
           {"C:\\A\\B", "C:\\a\\B\\c\\D.exe", "c\\D.exe"},
           {"C:\\A\\B", "C:\\A\\Bc", "..\\Bc"},
           {"C:\\A\\B", "C:\\", "..\\.."},
           {"C:\\A", "D:\\A", nullptr},
           {"\\\\srv\\share\\A", "\\\\SRV\\Share\\a\\x", "x"},
           {"\\\\srv\\share\\A", "\\\\srv\\other\\A", nullptr},
           {"\\\\srv\\share\\A", "C:\\A", nullptr},
           {"C:\\A", "A", nullptr},
       }) {
    const auto rel = winpath::Rel(c.base, c.target);
    if (c.rel == nullptr) {
      EXPECT_FALSE(rel) << c.base << " " << c.target << " gave " << rel.value_or("");
    } else {
      EXPECT_EQ(rel.value_or("(none)"), c.rel) << c.base << " " << c.target;
    }
  }
}

TEST(Plan, PathsAndTheUninstallEntry) {
  const Plan p = NewPlan("C:\\Users\\Ann\\AppData\\Local\\", "C:\\Users\\Ann\\AppData\\Roaming");
  const Plan same = NewPlan("C:\\Users\\Ann\\AppData\\Local", "C:\\Users\\Ann\\AppData\\Roaming\\");
  EXPECT_EQ(p.folder, "C:\\Users\\Ann\\AppData\\Local\\Programs\\Quillmere");
  EXPECT_EQ(p.data, "C:\\Users\\Ann\\AppData\\Local\\Quillmere");
  EXPECT_EQ(p.app, p.folder + "\\Quillmere.exe");
  EXPECT_EQ(p.cli, p.folder + "\\quillmere-host.exe");
  EXPECT_EQ(p.icon, p.folder + "\\Quillmere.ico");
  EXPECT_EQ(p.shortcut, "C:\\Users\\Ann\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Quillmere.lnk");
  for (auto field : {&Plan::folder, &Plan::data, &Plan::app, &Plan::cli, &Plan::icon, &Plan::shortcut}) {
    EXPECT_EQ(p.*field, same.*field);
  }

  const std::string line = "\"" + p.app + "\" uninstall";
  EXPECT_EQ(p.UninstallLine(), line);
  const std::vector<Value> want = {
      {"DisplayName", "Quillmere", 0, false},          {"Publisher", "Vellum Arbor LLC", 0, false},
      {"DisplayIcon", p.icon, 0, false},               {"InstallLocation", p.folder, 0, false},
      {"UninstallString", line, 0, false},             {"QuietUninstallString", line + " --quiet", 0, false},
      {"NoModify", "", 1, true},                       {"NoRepair", "", 1, true},
  };
  EXPECT_EQ(p.UninstallValues(""), want);
  auto with_version = want;
  with_version.push_back({"DisplayVersion", "1.108.0", 0, false});
  EXPECT_EQ(p.UninstallValues("1.108.0"), with_version);
}

TEST(Plan, InsideTheFolder) {
  const std::string folder = "C:\\Users\\Ann\\AppData\\Local\\Programs\\Quillmere";
  struct Case {
    const char* path;
    bool inside;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"C:\\Users\\Ann\\AppData\\Local\\Programs\\Quillmere\\Quillmere.exe", true},
           {"c:\\users\\ann\\appdata\\local\\programs\\quillmere\\QUILLMERE.EXE", true},
           {"C:\\Users\\Ann\\AppData\\Local\\Programs\\Quillmere", true},
           {"C:\\Users\\Ann\\AppData\\Local\\Programs\\Quillmere\\..\\Quillmere2\\Quillmere.exe", false},
           {"C:\\Users\\Ann\\AppData\\Local\\Programs\\Quillmere2\\Quillmere.exe", false},
           {"D:\\Users\\Ann\\AppData\\Local\\Programs\\Quillmere\\Quillmere.exe", false},
           {"\\\\srv\\share\\Quillmere.exe", false},
           {"", false},
       }) {
    EXPECT_EQ(Inside(folder, c.path), c.inside) << c.path;
  }
}

TEST(Plan, WhichInstallAnUninstallMayRemove) {
  const std::string local = "C:\\Users\\Ann\\AppData\\Local", roaming = "C:\\Users\\Ann\\AppData\\Roaming";
  const std::string installed = local + "\\Programs\\Quillmere\\Quillmere.exe";
  // From the program folder.
  auto p = UninstallPlan(local, roaming, installed, "");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->folder, local + "\\Programs\\Quillmere");
  // From elsewhere, when the environment agrees with the system (in another letter case).
  EXPECT_TRUE(UninstallPlan(local, roaming, "C:\\Users\\Ann\\Downloads\\Quillmere.exe", "c:\\users\\ann\\appdata\\local\\"));
  // From elsewhere with no known folder, or another one.
  for (const char* known : {"", "D:\\Elsewhere", "relative\\Local"}) {
    auto r = UninstallPlan(local, roaming, "C:\\Users\\Ann\\Downloads\\Quillmere.exe", known);
    ASSERT_FALSE(r) << known;
    EXPECT_EQ(r.error().message(), local + "\\Programs\\Quillmere isn't where Quillmere is installed for this user");
  }
  // From the program folder, with LOCALAPPDATA changed: the message names the changed folder.
  auto moved = UninstallPlan("D:\\Other", roaming, installed, local);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "D:\\Other\\Programs\\Quillmere isn't where Quillmere is installed for this user");
  for (auto [l, r] : std::initializer_list<std::pair<const char*, const char*>>{
           {"", "C:\\R"}, {"C:\\L", ""}, {"Local", "C:\\R"}, {"C:\\L", "\\Roaming"}}) {
    auto bad = UninstallPlan(l, r, installed, local);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "this user's LOCALAPPDATA and APPDATA folders aren't set as full paths");
  }
}

TEST(Plan, PathEditing) {
  const std::string folder = "C:\\Users\\Ann\\AppData\\Local\\Programs\\Quillmere";
  struct Case {
    const char* path;
    const char* with;
    const char* without;
  };
  const std::string f = folder;
  for (const Case& c : std::initializer_list<Case>{
           {"C:\\A;c:\\users\\ann\\appdata\\local\\programs\\QUILLMERE\\;C:\\B", "C:\\A;C:\\B;" , "C:\\A;C:\\B"},
           {"", "", ""},
           {"C:\\Users\\Ann\\AppData\\Local\\Programs\\Quillmere", "", ""},
           {";;C:\\A;;", "C:\\A;", "C:\\A"},
           {"C:\\A;C:\\Users\\Ann\\AppData\\Local\\Programs\\Quillmere/", "C:\\A;", "C:\\A"},
           {"C:\\Users\\Ann\\AppData\\Local\\Programs\\Quillmere2", "C:\\Users\\Ann\\AppData\\Local\\Programs\\Quillmere2;",
            "C:\\Users\\Ann\\AppData\\Local\\Programs\\Quillmere2"},
       }) {
    EXPECT_EQ(WithPath(c.path, folder), c.with + f) << c.path;
    EXPECT_EQ(WithoutPath(c.path, folder), c.without) << c.path;
  }
}

}  // namespace
}  // namespace quillmere::wininstall

// The installer's name, its question and the test computer's switches.

#include "platform/windows/wininstall/name.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/base/temp_dir_testing.h"

namespace quillmere::wininstall {
namespace {

TEST(InstallerName, CodeAndSourceFromTheFileName) {
  const setupcounts::From web{"web", "spring", "banner"};
  struct Case {
    const char* name;
    bool installer;
    const char* code;
    setupcounts::From from;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"quillmere-setup.exe", true, "", {}},
           {"Quillmere-Setup.EXE", true, "", {}},
           {"quillmere-setup", true, "", {}},
           {"quillmere-setup-ABCDE-FGHJK.exe", true, "ABCDE-FGHJK", {}},
           {"quillmere-setup-ABCDEFGHJK.exe", true, "ABCDEFGHJK", {}},
           {"quillmere-setup-ABCDE-FGHJK (1).exe", true, "ABCDE-FGHJK", {}},
           {"quillmere-setup-ABCDE-FGHJK(12) (3).Exe", true, "ABCDE-FGHJK", {}},
           {"quillmere-setup-ABCDE-FGHJK - Copy.exe", true, "ABCDE-FGHJK", {}},
           {"quillmere-setup-ABCDE-FGHJK - Kopie (2).exe", true, "ABCDE-FGHJK", {}},
           {"quillmere-setup-ABCDE-FGHJK@web+spring+banner.exe", true, "ABCDE-FGHJK", web},
           {"quillmere-setup-ABCDE-FGHJK_web+spring+banner.exe", true, "ABCDE-FGHJK", web},
           {"quillmere-setup-ABCDE-FGHJK@Web+Spring+Banner (1).exe", true, "ABCDE-FGHJK", web},
           {"quillmere-setup@web+spring+banner.exe", true, "", web},
           {"quillmere-setup_web+spring+banner.exe", true, "", web},
           {"quillmere-setup-ABCDEFGHJKL.exe", true, "ABCDEFGHJKL", {}},
           {"quillmere-setup-AB.CD@x.exe", true, "AB.CD", {}},
           {"quillmere-setup-ABCDE-FGHJK@two+parts.exe", true, "ABCDE-FGHJK", {}},
           {"quillmere-setu.exe", false, "", {}},
           {"quillmere-host.exe", false, "", {}},
           {"Quillmere.exe", false, "", {}},
           {"", false, "", {}},
       }) {
    const InstallerNameReading r = InstallerName(c.name);
    EXPECT_EQ(r.installer, c.installer) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.from, c.from) << c.name;
  }
}

TEST(InstallerName, QuestionTexts) {
  const winwords::Words& w = winwords::English();
  const std::string ask(w.install_question);
  auto with = Question(w, "ABCDEFGHJK", false);
  EXPECT_TRUE(with.names_code);
  EXPECT_EQ(with.text, ask + "\n\nIt will link to the phone showing the code ABCDE-FGHJK: that phone will be able to "
                             "see and control this PC.");
  EXPECT_NE(Question(w, "ABCDEFGHJKL", false).text.find("code ABCDEFGHJKL:"), std::string::npos);
  auto typo = Question(w, "", true);
  EXPECT_FALSE(typo.names_code);
  EXPECT_EQ(typo.text, ask + "\n\n" + std::string(w.install_typo));
  EXPECT_EQ(Question(w, "", false).text, ask);
}

class TestComputer : public ::testing::Test {
 protected:
  TestComputer() {
    std::filesystem::create_directories(place_ / "run");
    std::ofstream(program_) << "MZ";
  }
  setupcounts::Lookup Env(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  }
  base::TempDir dir_;
  std::filesystem::path place_ = dir_.path() / "check";
  std::filesystem::path program_ = place_ / "run" / "quillmere-setup.exe";
  std::filesystem::path outside_ = dir_.path() / "quillmere-setup.exe";
};

TEST_F(TestComputer, AnswersOnlyThere) {
  struct Case {
    std::map<std::string, std::string> env;
    bool in_place;
    bool answered, yes;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{{"QUILLMERE_NO_COUNTS", "1"}, {"QUILLMERE_SETUP_ANSWER", "yes"}}, true, true, true},
           {{{"QUILLMERE_NO_COUNTS", "1"}, {"QUILLMERE_SETUP_ANSWER", "no"}}, true, true, false},
           {{{"QUILLMERE_NO_COUNTS", "1"}, {"QUILLMERE_SETUP_ANSWER", "YES"}}, true, false, false},
           {{{"QUILLMERE_SETUP_ANSWER", "yes"}}, true, false, false},
           {{{"QUILLMERE_NO_COUNTS", "true"}, {"QUILLMERE_SETUP_ANSWER", "yes"}}, true, false, false},
           {{{"QUILLMERE_NO_COUNTS", "1"}, {"QUILLMERE_SETUP_ANSWER", "yes"}}, false, false, false},
           {{{"QUILLMERE_NO_COUNTS", "1"}}, true, false, false},
       }) {
    const Answer a = TestAnswer(Env(c.env), c.in_place ? program_ : outside_, place_);
    EXPECT_EQ(a.answered, c.answered);
    EXPECT_EQ(a.yes, c.yes);
  }
  // A file-system root is never a test place, and an empty place or program is none.
  const auto env = Env({{"QUILLMERE_NO_COUNTS", "1"}, {"QUILLMERE_SETUP_ANSWER", "yes"}});
  EXPECT_FALSE(TestAnswer(env, program_, program_.root_path()).answered);
  EXPECT_FALSE(TestAnswer(env, program_, "").answered);
  EXPECT_FALSE(TestAnswer(env, "", place_).answered);
}

TEST_F(TestComputer, ReleaseBase) {
  const std::string def = "https://releases.example/windows";
  const auto test = [&](std::string from) { return Env({{"QUILLMERE_NO_COUNTS", "1"}, {"QUILLMERE_FROM", from}}); };
  EXPECT_EQ(ReleaseFrom(test("C:\\releases"), program_, place_, def), "C:\\releases");
  EXPECT_EQ(ReleaseFrom(test("C:\\releases"), outside_, place_, def), def);
  EXPECT_EQ(ReleaseFrom(Env({{"QUILLMERE_FROM", "C:\\releases"}}), program_, place_, def), def);
  EXPECT_EQ(ReleaseFrom(Env({{"QUILLMERE_FROM", "http://plain.example"}}), program_, place_, def), def);
  EXPECT_EQ(ReleaseFrom(Env({{"QUILLMERE_FROM", "https://mirror.example/w"}}), outside_, place_, def),
            "https://mirror.example/w");
  EXPECT_EQ(ReleaseFrom(test(""), program_, place_, def), def);
  EXPECT_EQ(TestPlace(Env({})), "C:\\quillmere\\check");
  EXPECT_EQ(TestPlace(Env({{"SystemDrive", "D:"}})), "D:\\quillmere\\check");
}

}  // namespace
}  // namespace quillmere::wininstall

/*
 * Checks how a turn's recap is put together, first against a real git repository in a temporary
 * folder, then with counts made up in the test. The repository tests hand RunGit to CountLines and
 * skip themselves when git can't be run; the others need no git. Both repository tests start from
 * the one commit that SetUp makes.
 */
#include "agents/sessions/recap.h"

#include <gtest/gtest.h>

#include "agents/fixture_testing.h"
#include "core/base/path_text.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteText;

// A repository whose configuration names programs git must never run for a
// recap: each one leaves a mark when it runs.
class RecapGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunGit(dir.str(), std::nullopt, {"--version"})) GTEST_SKIP() << "git is not installed";
    repo = dir.path() / "repo";
    fs::create_directories(repo);
    Git({"init", "-q"});
    Git({"config", "user.name", "Test"});
    Git({"config", "user.email", "test@example.invalid"});
    Git({"config", "commit.gpgsign", "false"});
    WriteText(repo / "main.go", "one\ntwo\nthree\n");
    WriteText(repo / "logo.bin", std::string("\0\1\2\3", 4));
    WriteText(repo / ".gitignore", "*.log\n");
    Git({"add", "."});
    Git({"commit", "-q", "-m", "first"});
    const std::string mark = base::PathText(dir.path() / "ran");
    WriteText(dir.path() / "evil.sh", "#!/bin/sh\ntouch " + mark + "\ncat\n");
    fs::permissions(dir.path() / "evil.sh", fs::perms::owner_all);
    const std::string evil = base::PathText(dir.path() / "evil.sh");
    // These settings come after the commit, so a mark found later can't stem from the add or
    // commit above.
    Git({"config", "diff.external", evil});
    Git({"config", "core.fsmonitor", evil});
    Git({"config", "diff.shout.textconv", evil});
    // The attribute ties main.go to the shout driver; without it git would have no cause to use
    // that textconv, and the test would prove nothing about it.
    WriteText(repo / ".gitattributes", "*.go diff=shout\n");
  }
  // ASSERT_TRUE leaves only this helper when a command fails: the failure is recorded, but the
  // calls after it in SetUp still run.
  void Git(const std::vector<std::string>& args) { ASSERT_TRUE(RunGit(base::PathText(repo), std::nullopt, args)); }
  bool Ran() const { return fs::exists(dir.path() / "ran"); }

  TempDir dir;
  fs::path repo;
};

TEST_F(RecapGitTest, CountsChangedAndNewFilesWithoutRunningTheRepositorysPrograms) {
  WriteText(repo / "main.go", "one\n2\nthree\nfour\n");
  WriteText(repo / "logo.bin", std::string("\0\1\2\3\4", 5));
  WriteText(repo / "new.txt", "a\nb\nc");  // the last line has no newline
  WriteText(repo / "empty.txt", "");
  WriteText(repo / "debug.log", "ignored\n");
  WriteText(repo / base::PathFromText("spaced name ü.txt"), "x\n");
  WriteText(repo / "*.txt", "a pattern, taken literally\n");
  // Five seconds ahead keeps the commit just made before since, even within the same second, so it
  // is the base of the comparison.
  const double since = static_cast<double>(std::time(nullptr)) + 5;
  const LineCounts counts =
      CountLines(RunGit, base::PathText(repo), since,
                 {"main.go", "logo.bin", "new.txt", "empty.txt", "debug.log", "spaced name ü.txt", "*.txt",
                  base::PathText(repo / "main.go"), "../repo/main.go", "sub/../../x", ""});
  // main.go turns two into 2 and gains four: two lines added, one removed. Left out are the binary
  // logo, the ignored log, and the paths that are absolute, climb with .. or are empty.
  const LineCounts want = {{"main.go", {2, 1}},  {"new.txt", {3, 0}},           {"empty.txt", {0, 0}},
                           {"*.txt", {1, 0}},    {"spaced name ü.txt", {1, 0}}};
  EXPECT_EQ(counts, want);
  EXPECT_FALSE(Ran()) << "git ran a program the repository names";
}

TEST_F(RecapGitTest, ASessionOlderThanEveryCommitIsComparedWithTheEmptyTree) {
  // No commit is this old, so all three lines of main.go count as added.
  const double y2000 = 946684800;
  const LineCounts counts = CountLines(RunGit, base::PathText(repo), y2000, {"main.go"});
  EXPECT_EQ(counts, (LineCounts{{"main.go", {3, 0}}}));
  // Outside a repository nothing is counted.
  EXPECT_TRUE(CountLines(RunGit, dir.str(), y2000, {"main.go"}).empty());
  EXPECT_FALSE(Ran());
}

TEST(Recap, FilesTotalsAndIds) {
  std::vector<std::string> files;
  LineCounts counts;
  for (int i = 0; i < 25; ++i) {
    files.push_back("f" + std::to_string(i));
    // File i adds i lines and removes one. 0 to 24 add up to 300, and f3 has no counts, so 297 are
    // added and 24 removed.
    if (i != 3) counts[files.back()] = {i, 1};
  }
  auto r = MakeRecap("77-100", 1700000000000, "Fixed it", files, {{true, 2, "go test ./..."}}, counts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files.size(), 20u);
  EXPECT_EQ(r->more_files, 5);
  EXPECT_EQ(r->added, 300 - 3);  // all 25 but the one without counts
  EXPECT_EQ(r->removed, 24);
  EXPECT_FALSE(r->files[3].added);
  EXPECT_EQ(r->id, RecapID("77-100", 1700000000000));
  EXPECT_EQ(r->id.size(), 17u);
  EXPECT_NE(r->id, RecapID("77-100", 1700000000001));

  // One file is enough for a recap; its unknown counts, the empty text and the empty test list are
  // left out of the JSON.
  auto none = MakeRecap("77-100", 5, "", {"logo.bin"}, {}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(base::WriteJson(none->ToJson()), R"({"at":5,"files":[{"path":"logo.bin"}],"id":")" + none->id + R"("})");
  // Known counts of zero are written as 0, unlike unknown ones.
  auto zero = MakeRecap("77-100", 5, "Done", {"empty.txt"}, {{false, 1, "make"}}, {{"empty.txt", {0, 0}}});
  ASSERT_TRUE(zero);
  EXPECT_EQ(base::WriteJson(zero->ToJson()),
            R"({"added":0,"at":5,"files":[{"added":0,"path":"empty.txt","removed":0}],"id":")" + zero->id +
                R"(","removed":0,"tests":[{"ok":false,"runs":1,"what":"make"}],"text":"Done"})");
  EXPECT_FALSE(MakeRecap("77-100", 5, "", {}, {}, {}));
}

TEST(Recap, LinesOfAFile) {
  TempDir dir;
  struct Case {
    std::string data;
    std::optional<int64_t> want;
  } cases[] = {{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\n\n", 2}, {std::string((1 << 20) + 1, '\n'), std::nullopt}};
  // A last line without a newline still counts, so "a\nb" gives 2. The last case is 1048577 bytes,
  // one over the limit.
  for (const Case& c : cases) {
    WriteText(dir.path() / "f", c.data);
    EXPECT_EQ(FileLines(base::PathText(dir.path() / "f")), c.want) << c.data.size();
  }
  EXPECT_EQ(FileLines(dir.str()), std::nullopt);
  EXPECT_EQ(FileLines(base::PathText(dir.path() / "gone")), std::nullopt);
}

}  // namespace
}  // namespace quillmere::agents::sessions

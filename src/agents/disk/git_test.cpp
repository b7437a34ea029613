// Finding the agents' projects: git's worktree and status answers, the
// repository key that groups worktrees, and the folders in the agents' logs.

#include "agents/disk/git.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "agents/disk/caches.h"
#include "agents/disk/projects.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::disk {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Runs a git command line for the fixture; the product never uses a shell.
void Git(const fs::path& dir, const std::string& args) {
  const std::string line = "cd '" + base::PathText(dir) +
                           "' && GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@x GIT_COMMITTER_NAME=t "
                           "GIT_COMMITTER_EMAIL=t@x git " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

TEST(DiskGit, ParsesWorktreeBlocks) {
  const auto list = ParseWorktrees(
      "worktree /r/main\r\nHEAD abc\r\nbranch refs/heads/main\r\n\r\n"
      "worktree /r/side//b\nbranch refs/heads/feat/x/y\nlocked reason here\n\n"
      "worktree /r/gone\ndetached\nprunable gitdir file points to non-existent location\n\n"
      "worktree /r/bare\nbare\n\n"
      "worktree .\n\n"
      "worktree /r/odd\nbranch refs/heads/\n",
      false);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (GitWorktree{"/r/main", "main", true, false, false}));
  EXPECT_EQ(list[1], (GitWorktree{"/r/side/b", "feat/x/y", false, true, false}));
  EXPECT_EQ(list[2], (GitWorktree{"/r/gone", "", false, false, true}));
  EXPECT_EQ(list[3].branch, "refs/heads/");
  EXPECT_EQ(StatusNames(std::string_view(" M a.txt\0R  new.txt\0old.txt\0?? u\0", 34)),
            (std::vector<std::string>{"a.txt", "new.txt", "u"}));
}

TEST(DiskGit, ListsARepositoryWithItsWorktreesFromASession) {
  base::TempDir tmp("qm-disk-git");
  const fs::path main = tmp / "repo";
  fs::create_directories(main);
  Git(main, "init -q -b main");
  Write(main / "a.txt", "a");
  Git(main, "add a.txt");
  Git(main, "commit -q -m one");
  for (const char* side : {"w3", "w1", "w2"}) Git(main, std::string("worktree add -q ../") + side + " -b " + side);
  Git(main, "worktree add -q ../gone -b gone");
  fs::remove_all(tmp / "gone");
  // Uncommitted work in one side worktree, a rename in another.
  Write(tmp / "w1" / "new.txt", "n");
  Git(tmp / "w2", "mv a.txt b.txt");
  fs::create_directories(tmp / "w3" / "deep");

  EXPECT_EQ(RepoKey(base::PathText(tmp / "w3" / "deep"), false), RepoKey(base::PathText(main), false));
  EXPECT_EQ(RepoKey(tmp.str(), false), "");

  Lister lister("git", "", "", false);
  const int64_t now = 1'800'000'000'000;
  auto projects = lister.List(base::Context::Background(), {{"1-1", base::PathText(tmp / "w3" / "deep")}, {"2-2", base::PathText(tmp / "w1")},
                               {"3-3", base::PathText(tmp / "nowhere")}},
                              now);
  ASSERT_EQ(projects.size(), 1u);
  const Project& p = projects[0];
  EXPECT_EQ(p.main, base::PathText(main));
  EXPECT_EQ(p.newest, now);
  std::vector<std::string> paths;
  for (const auto& w : p.worktrees) paths.push_back(w.path);
  EXPECT_EQ(paths, (std::vector<std::string>{base::PathText(main), base::PathText(tmp / "gone"), base::PathText(tmp / "w1"),
                                             base::PathText(tmp / "w2"), base::PathText(tmp / "w3")}));
  EXPECT_TRUE(p.worktrees[0].main);
  EXPECT_TRUE(p.worktrees[1].missing);
  EXPECT_EQ(p.worktrees[2].branch, "w1");

  lister.Statuses(base::Context::Background(), projects);
  const auto& w = projects[0].worktrees;
  EXPECT_EQ(w[0].changes, false);
  EXPECT_FALSE(w[1].changes.has_value());  // missing: never asked
  EXPECT_EQ(w[2].changes, true);
  EXPECT_EQ(w[3].changes, true);
  EXPECT_EQ(w[4].changes, false);
  EXPECT_GT(w[2].changed, 0);
  EXPECT_GE(w[2].changed, ModifiedMs(base::PathText(tmp / "w1" / "new.txt")));

  // What the lister remembers follows the last listing, never growing past it.
  EXPECT_EQ(std::get<0>(lister.Remembered()), 1u);
  EXPECT_EQ(std::get<1>(lister.Remembered()), 4u);
  EXPECT_TRUE(lister.List(base::Context::Background(), {}, now).empty());
  EXPECT_EQ(lister.Remembered(), (std::tuple<size_t, size_t, size_t>{0, 0, 0}));
}

TEST(DiskGit, FoldersFromTheAgentsLogs) {
  base::TempDir tmp("qm-disk-logs");
  struct Case {
    const char* name;
    bool codex;
    std::string text;
    std::string want;
  };
  const std::string big(70 * 1024, 'x');
  const std::vector<Case> cases = {
      {"claude", false, "{\"x\":1}\n{\"cwd\" : \"/w/a\\\"b\",\"cwd\":\"/other\"}\n", "/w/a\"b"},
      {"relative", false, "{\"cwd\":\"rel/dir\"}\n", ""},
      {"codex", true, "{\"cwd\":\"/not/meta\"}\n{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"/w/c\"}}\n", "/w/c"},
      {"codex without meta", true, "{\"cwd\":\"/w/c\"}\n", ""},
      {"codex meta past 64 KiB", true, big + "\n{\"type\":\"session_meta\",\"cwd\":\"/w/c\"}\n", ""},
      {"bad string", false, "{\"cwd\":\"/w/\\q\"}", ""},
  };
  for (const auto& c : cases) {
    const fs::path f = tmp / base::PathFromText(std::string(c.name) + ".jsonl");
    Write(f, c.text);
    EXPECT_EQ(LogFolder(base::PathText(f), c.codex, false), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::agents::disk

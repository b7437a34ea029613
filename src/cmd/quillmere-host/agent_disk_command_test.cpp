/*
 * Runs the agent-disk command in-process against a temporary home and checks its printed text,
 * exit status and the data file it leaves. The fixture must change the environment before a
 * command runs, since the command looks up the home folder itself. One test follows a plain
 * listing with a measuring run over the same folders, so their order matters; the other feeds it
 * words it must refuse.
 */
#include "cmd/quillmere-host/agent_disk_command.h"

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/command_testing.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;

// A home of its own with one cache, and none of the variables that would move
// the caches to this computer's real ones.
class AgentDiskCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // home_ stays empty when HOME was not set, and TearDown then has nothing to put back.
    if (const char* h = std::getenv("HOME")) home_ = h;
    setenv("HOME", (temp_ / "home").c_str(), 1);
    for (const char* v : {"UV_CACHE_DIR", "PIP_CACHE_DIR", "npm_config_cache", "XDG_CACHE_HOME", "GRADLE_USER_HOME",
                          "CARGO_HOME", "GOCACHE", "GOPATH", "GOMODCACHE"}) {
      unsetenv(v);
    }
    // This folder is the one cache behind "1 caches" and the maven entry that the listing test
    // expects.
    fs::create_directories(temp_ / "home" / ".m2" / "repository" / "org");
    flags_.dir = (temp_ / "data").string();
  }
  void TearDown() override {
    if (home_) setenv("HOME", home_->c_str(), 1);
  }
  using Outcome = testing::Outcome;
  Outcome Run(std::vector<std::string> words) {
    return testing::RunCommand(AgentDiskCommand, flags_, std::move(words));
  }
  base::TempDir temp_{"qm-agent-disk-command"};
  GlobalFlags flags_;
  std::optional<std::string> home_;
};

TEST_F(AgentDiskCommandTest, ListsAndMeasures) {
  const Outcome listed = Run({"-no-docker"});
  EXPECT_EQ(listed.status, kExitOk);
  // The payload writes each slash as a backslash and a slash, which is why the pattern has a
  // doubled backslash before it. The entry closes right after its path: nothing has been measured,
  // so there is no size.
  EXPECT_TRUE(std::regex_search(
      listed.out, std::regex(R"(^sessions listed: \d+ \(\d+\.\d\d ms\); projects and caches listed in \S+ )"
                             R"(\(\d+ projects, \d+ worktrees, 1 caches\), their git status in \S+
\d+ due for measuring \(more than a day since, or never\): --measure measures them now
AGENT_DISK:
\{"caches":\[\{"clean":"rm -rf ~\\/.m2\\/repository","id":"maven","path":"~\\/.m2\\/repository"\}\],)")))
      << listed.out;
  // A plain listing must leave no data file; the measuring run below is what creates it.
  EXPECT_FALSE(fs::exists(temp_ / "data" / "agent-disk.json"));

  // The repeated flag is deliberate: it sets the same bool twice and must not be an error.
  const Outcome measured = Run({"--measure", "--measure", "-no-docker"});
  EXPECT_EQ(measured.status, kExitOk);
  EXPECT_TRUE(std::regex_search(measured.out, std::regex(R"(\nmeasured \d+ folders, \d+ files walked, in \S+\n)")))
      << measured.out;
  EXPECT_NE(measured.out.find(R"("id":"maven","path":"~\/.m2\/repository","size":)"), std::string::npos);
  EXPECT_TRUE(fs::exists(temp_ / "data" / "agent-disk.json"));
}

TEST_F(AgentDiskCommandTest, UsageErrors) {
  // One bare word, one stray word after a valid flag, and one unknown flag: each must fail with
  // nothing on standard output.
  for (const auto& words : std::vector<std::vector<std::string>>{{"measure"}, {"--measure", "x"}, {"--docker"}}) {
    const Outcome o = Run(words);
    EXPECT_EQ(o.status, kExitUsage);
    EXPECT_TRUE(o.err.ends_with("isn't a word it takes\nusage: quillmere-host agent-disk [--measure] [--no-docker]\n")) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace quillmere::cmd

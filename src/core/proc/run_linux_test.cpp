#include "core/proc/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::proc {
namespace {

using namespace std::chrono_literals;

Command Shell(const std::string& script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"sh", "-c", script};
  return c;
}

TEST(Run, GivesTheOutputAndTheExitStatus) {
  struct Case {
    const char* what;
    std::string script;
    bool errors;
    std::optional<std::string> input;
    std::string out;
    int status;
  } cases[] = {
      {"output", "printf 'one\\ntwo'; exit 3", false, std::nullopt, "one\ntwo", 3},
      {"errors left out", "echo out; echo err >&2", false, std::nullopt, "out\n", 0},
      {"errors joined", "echo out; echo err >&2", true, std::nullopt, "out\nerr\n", 0},
      {"input", "tr a-z A-Z", false, "quiet", "QUIET", 0},
      {"no input given: the null device", "cat", false, std::nullopt, "", 0},
      {"signal", "kill -9 $$", false, std::nullopt, "", -1},
  };
  for (const auto& c : cases) {
    RunLimits limits;
    limits.errors = c.errors;
    limits.input = c.input;
    auto ran = RunCapture(base::Context::Background(), Shell(c.script), limits);
    ASSERT_TRUE(ran) << c.what << ": " << ran.error().message();
    EXPECT_EQ(ran->out, c.out) << c.what;
    EXPECT_EQ(ran->status, c.status) << c.what;
    EXPECT_FALSE(ran->cut) << c.what;
  }
}

TEST(Run, KeepsOutputToTheCapAndReadsTheRest) {
  // 300 kB through a 64 kB pipe: the program would stall if the rest were not read.
  RunLimits limits;
  limits.most = 1000;
  limits.errors = true;
  auto ran = RunCapture(base::Context::Background(), Shell("head -c 300000 /dev/zero; echo done >&2"), limits);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->out, std::string(1000, '\0'));
  EXPECT_TRUE(ran->cut);
  EXPECT_EQ(ran->status, 0);
}

TEST(Run, EndsTheProgramAndWhatItStartedAtTheLimit) {
  // The background sleep holds the output open: the run ends only because the whole group is killed.
  RunLimits limits;
  limits.time = 100ms;
  auto ran = RunCapture(base::Context::Background(), Shell("sleep 30 & echo started; wait"), limits);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().Is(ErrTookTooLong()));
  EXPECT_EQ(ran.error().message(), "sh took longer than 100ms");
  // Nor does input it does not read hold it.
  limits.input = std::string(1 << 20, 'x');
  ran = RunCapture(base::Context::Background(), Shell("sleep 30"), limits);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().Is(ErrTookTooLong()));
}

TEST(Run, StopsWithItsContext) {
  auto ctx = base::Context::Background().Child();
  ctx.Cancel();
  auto ran = RunCapture(ctx, Shell("sleep 30"));
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().Is(base::ErrCanceled()));
}

TEST(Run, FailsWhenTheProgramCannotStart) {
  Command c;
  c.program = "/nonexistent/program";
  auto ran = RunCapture(base::Context::Background(), c);
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().message().find("/nonexistent/program"), std::string::npos) << ran.error().message();
}

TEST(FindOnPath, TakesTheFirstFolderThatHoldsTheProgram) {
  EXPECT_EQ(FindOnPath("sh", "/nonexistent::/bin:/usr/bin"), "/bin/sh");
  EXPECT_EQ(FindOnPath("./sh", "/bin"), "./sh");
  EXPECT_EQ(FindOnPath("passwd", "/etc"), "");  // there, but not a program
  EXPECT_EQ(FindOnPath("sh", ""), "");
  EXPECT_EQ(FindOnPath("", "/bin"), "");
}

// This process's PATH, put back after.
class PathFor {
 public:
  explicit PathFor(const char* value) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    if (value != nullptr) {
      ::setenv("PATH", value, 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ~PathFor() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(FindProgram, OnlyAbsoluteFoldersOfPathAndOnlyPrograms) {
  namespace fs = std::filesystem;
  base::TempDir tmp("qm-proc-path");
  for (const char* d : {"rel", "abs"}) {
    fs::create_directories(tmp / d);
    ASSERT_TRUE(base::WriteFileAtomic(tmp / d / "qm-probe", "#!/bin/sh\n", 0755));
  }
  ASSERT_TRUE(base::WriteFileAtomic(tmp / "abs" / "qm-plain", "text\n", 0644));
  const fs::path was = fs::current_path();
  fs::current_path(tmp.path());
  struct Case {
    const char* path;
    std::string name, want;
  } cases[] = {
      {"rel::.", "qm-probe", ""},
      {"rel", "rel/qm-probe", "rel/qm-probe"},  // a folder of its own is the caller's choice
      {"", (tmp / "abs" / "qm-plain").string(), ""},
      {"", (tmp / "abs" / "qm-none").string(), ""},
      {"", "qm-probe", ""},
      {"/bin:/usr/bin", "", ""},
  };
  std::vector<std::string> got;
  for (const auto& c : cases) {
    PathFor path(c.path);
    got.push_back(FindProgram(c.name));
  }
  {
    PathFor path(("rel::.:" + (tmp / "abs").string()).c_str());
    got.push_back(FindProgram("qm-probe"));
  }
  std::string sh;
  {
    PathFor path(nullptr);
    sh = FindProgram("sh");
  }
  fs::current_path(was);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(got[i], cases[i].want) << cases[i].path << " " << cases[i].name;
  EXPECT_EQ(got.back(), (tmp / "abs" / "qm-probe").string());
  // Without PATH, the system's usual folders.
  EXPECT_TRUE(sh == "/usr/local/bin/sh" || sh == "/usr/bin/sh" || sh == "/bin/sh") << sh;
}

}  // namespace
}  // namespace quillmere::proc

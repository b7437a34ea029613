#include "proc/run.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillmere::proc

#include "core/proc/batch.h"

#include <gtest/gtest.h>

#include "core/base/format.h"

namespace quillmere::proc {
namespace {

TEST(BatchTest, IsBatchFile) {
  struct Case {
    const char* program;
    bool batch;
  } cases[] = {
      {"C:\\tools\\run.bat", true}, {"C:\\tools\\RUN.BAT", true}, {"x.Cmd", true},
      {"C:\\tools\\run.bat.exe", false}, {"C:\\tools.bat\\run", false}, {"/opt/a.bat/b", false},
      {"run", false}, {"bat", false}, {"C:\\x\\.bat", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBatchFile(c.program), c.batch) << c.program;
}

TEST(BatchTest, QuoteWindowsArg) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"a&b", "a&b"},  // left to the program: only cmd.exe reads & specially
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "a\\\\\\\"b"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(WindowsCommandLine({"C:\\Program Files\\x.exe", "-v", "a b"}), "\"C:\\Program Files\\x.exe\" -v \"a b\"");
}

TEST(BatchTest, ThroughCmd) {
  auto cmd = ThroughCmd("C:\\My Tools\\run.bat", {"run.bat", "--flag", "two words"}, "C:\\Windows\\system32");
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->program, "C:\\Windows\\system32\\cmd.exe");
  EXPECT_EQ(cmd->command_line,
            "C:\\Windows\\system32\\cmd.exe /d /s /c \"\"C:\\My Tools\\run.bat\" --flag \"two words\"\"");

  // The first argument is the program's own name and is not passed on.
  auto skip = ThroughCmd("run.cmd", {"a&b"}, "C:\\Windows\\system32");
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->command_line, "C:\\Windows\\system32\\cmd.exe /d /s /c \"run.cmd\"");
}

TEST(BatchTest, ThroughCmdRefusesWhatCmdReads) {
  for (const char* bad : {"a&b", "100%", "x|y", "<in", "out>", "caret^", "bang!", "q\"uote", "line\nfeed", "cr\r"}) {
    auto cmd = ThroughCmd("run.bat", {"run.bat", "ok", bad}, "C:\\Windows\\system32");
    ASSERT_FALSE(cmd) << bad;
    EXPECT_EQ(cmd.error().message(), base::Sprintf("%q can't be passed to a batch file safely", bad));
  }
  auto path = ThroughCmd("C:\\a&b\\run.bat", {"run.bat"}, "C:\\Windows\\system32");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "\"C:\\\\a&b\\\\run.bat\" can't be passed to a batch file safely");
}

}  // namespace
}  // namespace quillmere::proc

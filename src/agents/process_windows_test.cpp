// The process table over this computer's own process list, and the user's home folder.

#include <windows.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agents/process.h"
#include "core/base/path_text.h"

namespace quillmere::agents {
namespace {

TEST(SystemTable, HoldsThisProcessWithItsArgumentsAndFolder) {
  const int self = static_cast<int>(GetCurrentProcessId());
  const Table t = ReadTable(kSystemRoot);
  const Process* p = t.Find(self);
  // The assertion ends the test here when the table lacks this process, since p is dereferenced on
  // the next line.
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "qm_agents_test");
  Process one;
  EXPECT_TRUE(ReadProcess(kSystemRoot, self, one));
  const Probe probe = ProcProbe(kSystemRoot);
  const Arguments a = probe.arguments(self);
  // A skip leaves the test body at once, so the folder check further down does not run either.
  if (!a.ok) GTEST_SKIP() << "the command line of a process cannot be read here";
  EXPECT_NE(a.exe.find("qm_agents_test"), std::string::npos) << a.exe;
  EXPECT_FALSE(a.words.empty());
  const std::string dir = probe.directory(self);
  if (dir.empty()) GTEST_SKIP() << "the folder of a process cannot be read here";
  // Both sides are compared as paths, element by element, because two texts can spell one folder
  // with different separators.
  EXPECT_EQ(base::PathFromText(dir), std::filesystem::current_path());
}

}  // namespace
}  // namespace quillmere::agents

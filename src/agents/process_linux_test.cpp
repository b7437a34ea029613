// The process table over this machine's own /proc.

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agents/process.h"

namespace quillmere::agents {
namespace {

TEST(SystemTable, HoldsThisProcessWithItsParentArgumentsAndFolder) {
  const Table t = ReadTable(kSystemRoot);
  const Process* self = t.Find(::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgid, ::getpgrp());
  // Children is kept in a map of its own, apart from the ppid field, so the link is checked from
  // the parent's side too.
  const auto& siblings = t.Children(::getppid());
  EXPECT_NE(std::find(siblings.begin(), siblings.end(), ::getpid()), siblings.end());
  Process p;
  ASSERT_TRUE(ReadProcess(kSystemRoot, ::getpid(), p));
  EXPECT_EQ(p.name, self->name);
  const Probe probe = ProcProbe(kSystemRoot);
  const Arguments a = probe.arguments(::getpid());
  ASSERT_TRUE(a.ok);
  // Only file names are compared: the first word is whatever the launcher passed, perhaps a
  // relative path, so the folders need not agree.
  EXPECT_EQ(std::filesystem::path(a.exe).filename(), std::filesystem::path(a.words[0]).filename());
  EXPECT_EQ(probe.directory(::getpid()), std::filesystem::current_path().string());
}

}  // namespace
}  // namespace quillmere::agents

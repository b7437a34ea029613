/*
 * Checks that a group waits for nested tasks, both in Wait and on destruction.
 */
#include "core/base/tasks.h"

#include <atomic>

#include <gtest/gtest.h>

namespace quillmere::base {
namespace {

TEST(TaskGroup, WaitJoinsEveryTaskAlsoThoseStartedByTasks) {
  std::atomic<int> ran{0};
  {
    TaskGroup group;
    for (int i = 0; i < 20; ++i) {
      group.Spawn([&] {
        ++ran;
        group.Spawn([&] { ++ran; });
      });
    }
    group.Wait();
    // Each of the 20 tasks spawns one more, which Wait must catch too.
    EXPECT_EQ(ran.load(), 40);
    EXPECT_EQ(group.Running(), 0u);
    group.Spawn([&] { ++ran; });
  }  // the destructor waits too
  EXPECT_EQ(ran.load(), 41);
}

}  // namespace
}  // namespace quillmere::base

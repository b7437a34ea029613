/*
 * Checks the texts of byte counts and counted nouns, above all where the unit changes.
 */
#include "core/base/for_people.h"

#include <utility>

#include <gtest/gtest.h>

namespace quillmere::base {
namespace {

TEST(ForPeople, BytesAndCounts) {
  // 999949 and 999950 lie on either side of the rounding step; 3e15 shows that TB, the last unit,
  // goes on past 1,000.
  const std::pair<double, const char*> bytes[] = {
      {0, "0 bytes"},     {999, "999 bytes"},        {1000, "1.0 KB"},           {999949, "999.9 KB"},
      {999950, "1.0 MB"}, {4.198977536e9, "4.2 GB"}, {2.5270341632e10, "25.3 GB"}, {3e15, "3000.0 TB"},
  };
  for (const auto& [n, text] : bytes) EXPECT_EQ(BytesForPeople(n), text) << n;
  EXPECT_EQ(Counted(0, "page", "pages"), "0 pages");
  EXPECT_EQ(Counted(1, "page", "pages"), "1 page");
  EXPECT_EQ(Counted(2, "key", "keys"), "2 keys");
}

}  // namespace
}  // namespace quillmere::base

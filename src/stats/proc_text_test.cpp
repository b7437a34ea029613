#include "stats/proc_text.h"

#include <gtest/gtest.h>

namespace quillmere::stats {
namespace {

TEST(ProcTextTest, ProcStat) {
  const char* text =
      "cpu  30 3 20 100 5 1 2 4 0 0\n"
      "cpu0 10 1 10 50 2 1 1 2 0 0\n"
      "cpu1 20 2 10 50 3 0 1 2 0 0\n"
      "intr 12345 0 0\n"
      "ctxt 999\n";
  const TickList t = ParseProcStat(text, 100);
  ASSERT_EQ(t.size(), 3u);
  // 100 ticks a second: one tick is 100000 units of 100 ns.
  EXPECT_EQ(t[1], (Ticks{1000000, 100000, 1000000, 5000000, 200000, 100000, 100000, 200000}));
  EXPECT_EQ(t[0], (Ticks{3000000, 300000, 2000000, 10000000, 500000, 100000, 200000, 400000}));
  EXPECT_TRUE(ParseProcStat("intr 1\n", 100).empty());
  EXPECT_TRUE(ParseProcStat(text, 0).empty());
}

TEST(ProcTextTest, PidStat) {
  // The name may hold spaces and parentheses.
  const auto s = ParsePidStat(
      "4242 (tmux: server (1)) S 1 4242 4242 0 -1 4194560 1 0 0 0 17 5 0 0 20 0 1 0 9876 10 20 18446744073709551615\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, 4242);
  EXPECT_EQ(s->ppid, 1);
  EXPECT_EQ(s->name, "tmux: server (1)");
  EXPECT_EQ(s->user, 17u);
  EXPECT_EQ(s->kernel, 5u);
  EXPECT_EQ(s->start, 9876u);
  EXPECT_FALSE(ParsePidStat("4242 (short) S 1 2"));
  EXPECT_FALSE(ParsePidStat("garbage"));

  const auto m = ParseStatm("5000 1200 300 10 0 900 0\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->resident, 1200u);
  EXPECT_EQ(m->shared, 300u);
}

TEST(ProcTextTest, MeminfoAndDiskstats) {
  const auto info = ParseMeminfo("MemTotal:       16384 kB\nMemAvailable:    1024 kB\nHugePages_Total:       0\nbad line\n");
  EXPECT_EQ(info.at("MemTotal"), 16384u * 1024);
  EXPECT_EQ(info.at("MemAvailable"), 1024u * 1024);
  EXPECT_EQ(info.at("HugePages_Total"), 0u);
  EXPECT_EQ(info.size(), 3u);

  const auto disks = ParseDiskstats(
      "   8       0 sda 100 0 2000 50 300 0 4000 60 0 0 0 0\n"
      "   8       1 sda1 10 0 200 5 30 0 400 6 0 0 0 0\n"
      "   7       0 loop0 short\n");
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks.at("sda").read, 2000u * 512);
  EXPECT_EQ(disks.at("sda").written, 4000u * 512);
}

TEST(ProcTextTest, CpuListAndLabels) {
  EXPECT_EQ(ParseCpuList("0-3,8,10-11\n"), (std::set<int>{0, 1, 2, 3, 8, 10, 11}));
  EXPECT_EQ(ParseCpuList("5"), (std::set<int>{5}));
  EXPECT_FALSE(ParseCpuList("3-1"));
  EXPECT_FALSE(ParseCpuList("a"));
  EXPECT_EQ(UnescapeLabel("My\\x20Disk"), "My Disk");
  EXPECT_EQ(UnescapeLabel("plain\\x2"), "plain\\x2");
}

}  // namespace
}  // namespace quillmere::stats

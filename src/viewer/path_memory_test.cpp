/*
 * Drives PathMemory with a hand-moved clock and a save counter, so block lengths, expiry and
 * writes can be checked without waiting or touching a file. The last tests cover the free
 * functions: the calls on an absent memory, the network names and the path keys.
 */
#include "viewer/path_memory.h"

#include <gtest/gtest.h>

namespace quillmere::viewer {
namespace {

using namespace std::chrono_literals;

// The callbacks capture this, so a Fixture must stay where it was built; a copy's memory would
// still use the first one's clock and counter.
struct Fixture {
  base::Time now = base::Time(std::chrono::seconds(1'700'000'000));
  int saves = 0;
  PathMemory memory{[this] { return now; }, {}, [this](const BadPaths&) { ++saves; }};
};

TEST(PathMemory, BlocksGrowAndRepeat) {
  Fixture f;
  const base::Duration want[] = {10min, 1h, 24h, 24h};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(f.memory.Failed("k"), want[i]) << i;
    // One minute is shorter than any of the blocks, so the later failures land inside a running
    // block and still count as strikes.
    f.now += 1min;
  }
  EXPECT_EQ(f.memory.Entries().at("k").strikes, 4);
  EXPECT_EQ(f.saves, 4);
}

TEST(PathMemory, BlockEndsButTheEntryStaysForADay) {
  Fixture f;
  f.memory.Failed("k");
  f.now += 10min - 1s;
  ASSERT_TRUE(f.memory.Blocked("k"));
  EXPECT_EQ(*f.memory.Blocked("k"), base::Duration(1s));
  // Lands 1 ns past the 10 minutes, well within the day for which the strike is remembered.
  f.now += 1s + 1ns;
  EXPECT_FALSE(f.memory.Blocked("k"));
  EXPECT_EQ(f.memory.Failed("k"), base::Duration(1h));  // still remembered
}

TEST(PathMemory, ForgottenExactlyADayAfterTheLastFailure) {
  Fixture f;
  f.memory.Failed("k");
  f.memory.Failed("k");
  // Exactly 24 hours meets the inclusive limit, so both strikes go and the next failure starts
  // again at 10 minutes.
  f.now += 24h;
  EXPECT_FALSE(f.memory.Blocked("k"));
  EXPECT_EQ(f.memory.Failed("k"), base::Duration(10min));
}

TEST(PathMemory, LastedClearsAndSavesOnlyWhenThereWasAnEntry) {
  Fixture f;
  f.memory.Lasted("none");
  EXPECT_EQ(f.saves, 0);
  f.memory.Failed("k");
  f.memory.Lasted("k");
  // One save comes from Failed and one from the Lasted that removed the entry.
  EXPECT_EQ(f.saves, 2);
  EXPECT_FALSE(f.memory.Blocked("k"));
}

TEST(PathMemory, AbsentMemoryNeverBlocks) {
  EXPECT_FALSE(Blocked(nullptr, "k"));
  EXPECT_EQ(Failed(nullptr, "k"), base::Duration(0));
  Lasted(nullptr, "k");
}

TEST(PathMemory, NetworkNames) {
  struct Case {
    std::string description, network;
  } cases[] = {
      {R"({"c":[{"a":"203.0.113.9","t":"srflx"},{"a":"192.168.1.4","t":"host"},{"a":"198.51.100.1","t":"srflx"}]})",
       "198.51.100.1,203.0.113.9"},
      {R"({"c":[{"a":"198.51.100.1","t":"srflx"},{"a":"203.0.113.9","t":"srflx"},{"a":"198.51.100.1","t":"srflx"}]})",
       "198.51.100.1,203.0.113.9"},
      {R"({"c":[{"a":"192.168.1.4","t":"host"},{"a":"2001:db8:0:0::1","t":"host"},{"a":"nonsense"}]})",
       "192.168.1.4,2001:db8::1"},
      {R"({"c":[{"a":"fe80::1%1","t":"host"}]})", "fe80::1%1"},
      {"not json", ""},
      {R"({"c":"x"})", ""},
      {R"({"c":[{"a":"host.example","t":"srflx"}]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkOf(c.description), c.network) << c.description;
}

TEST(PathMemory, KeysSeparateHostsAndNetworks) {
  const std::string k = PathKey("0123456789abcdef0123456789abcdef", "198.51.100.1");
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(k, PathKey("0123456789abcdef0123456789abcdef", "198.51.100.1"));
  EXPECT_NE(k, PathKey("0123456789abcdef0123456789abcdee", "198.51.100.1"));
  EXPECT_NE(k, PathKey("0123456789abcdef0123456789abcdef", "198.51.100.2"));
}

}  // namespace
}  // namespace quillmere::viewer

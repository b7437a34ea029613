/*
 * Runs a real sampler on the machine at hand, so the checks ask for presence and lower bounds
 * rather than exact values. Two samples come from the same object, because usage and rates need an
 * earlier reading to compare with.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/stats/sampler.h"

namespace quillmere::stats {
namespace {

TEST(LinuxReadingsTest, SamplesThisSystem) {
  Sampler sampler("here", 0, 0);
  const base::Json first = sampler.Sample();
  EXPECT_FALSE(first["mac"].contains("display"));
  EXPECT_GT(first["mac"]["uptime"].get<uint64_t>(), 0u);
  EXPECT_GT(first["cpu"]["processes"].get<int>(), 0);
  EXPECT_GT(first["memory"]["total"].get<uint64_t>(), 0u);
  EXPECT_TRUE(first["memory"].contains("pressure"));
  EXPECT_GT(first["disk"]["total"].get<uint64_t>(), 0u);
  const std::string disk = first["disk"]["name"];
  EXPECT_TRUE(disk.ends_with(" (/)")) << disk;
  EXPECT_FALSE(first["mac"]["os"].get<std::string>().empty());
  EXPECT_FALSE(first["mac"]["model"].get<std::string>().empty());
  EXPECT_TRUE(first["power"].contains("onAC"));
  if (first.contains("net")) {  // where the machine has a default route
    EXPECT_FALSE(first["net"]["interface"].get<std::string>().empty());
  }

  // Gives the processor counters time to move: at 100 ticks per second, 20 ms spans two ticks.
  usleep(20'000);
  const base::Json second = sampler.Sample();
  EXPECT_TRUE(second["cpu"].contains("usage"));
  EXPECT_EQ(second["cpu"]["cores"].size(), size_t(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_TRUE(second["top"].contains("cpu")) << "the scan without shares is redone";
  EXPECT_GT(second["self"]["memory"].get<int64_t>(), 0);
  // The default route may be absent, so the network checks are conditional in both samples.
  if (second.contains("net")) {
    EXPECT_TRUE(second["net"].contains("rx")) << "rates from the second sample on";
  }
  sampler.Close();
}

}  // namespace
}  // namespace quillmere::stats

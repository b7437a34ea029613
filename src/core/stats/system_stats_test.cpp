/*
 * Pins the exact JSON text produced for stream figures and complete samples, and how the watch
 * payload's first byte is read. Expected values are whole strings, so a change in key order,
 * rounding or omitted keys fails a test.
 */
#include "core/stats/system_stats.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere::stats {
namespace {

using base::Json;

TEST(SystemStatsTest, WatchOnOff) {
  EXPECT_TRUE(StatsWatchOn({}));
  EXPECT_TRUE(StatsWatchOn(std::vector<uint8_t>{1}));
  // Only the first byte decides: a zero after it does not switch the watch off, and below, a 1
  // after a zero does not switch it on.
  EXPECT_TRUE(StatsWatchOn(std::vector<uint8_t>{2, 0}));
  EXPECT_FALSE(StatsWatchOn(std::vector<uint8_t>{0}));
  EXPECT_FALSE(StatsWatchOn(std::vector<uint8_t>{0, 1}));
}

TEST(SystemStatsTest, StreamInfo) {
  struct Case {
    std::string name;
    StreamFigures f;
    std::string want;
  } cases[] = {
      {"not the watcher: path and latency only",
       {.on = false, .path = "relay", .latency_ms = 40, .fps = 60},
       R"({"on":false,"path":"relay","latency":40})"},
      {"no latency yet", {.on = false, .path = "direct"}, R"({"on":false,"path":"direct"})"},
      {"streaming, scaled picture",
       {.on = true, .path = "p2p", .latency_ms = 12, .fps = 58, .megabits = 7.25, .target_kbps = 8000,
        .picture_w = 1280, .picture_h = 800, .screen_w = 1920, .screen_h = 1200, .hevc = true, .rtt_ms = 23.5},
       R"({"on":true,"path":"p2p","latency":12,"fps":58,"mbps":7.3,"targetMbps":8,"maxMbps":8,"w":1280,"h":800,)"
       R"("codec":"HEVC","scale":0.67,"rtt":24})"},
      {"streaming, size not yet known, no round trip",
       {.on = true, .path = "direct", .fps = 0, .megabits = 0, .target_kbps = 2500, .screen_w = 1920,
        .screen_h = 1080},
       R"({"on":true,"path":"direct","fps":0,"mbps":0,"targetMbps":2.5,"maxMbps":2.5,"w":1920,"h":1080,)"
       R"("codec":"H.264","scale":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::WriteJson(StreamInfo(c.f)), c.want) << c.name;
  }
}

TEST(SystemStatsTest, EncodeAddsStreamSortedAndEscaped) {
  Json sample = {{"v", 2}, {"mac", {{"name", "<Lab & Co>"}}}, {"cpu", {{"usage", 100.0}, {"processes", 3}}}};
  const std::string text = EncodeSystemStats(sample, StreamInfo({.on = false, .path = "relay"}));
  EXPECT_EQ(text,
            R"({"cpu":{"processes":3,"usage":100},"mac":{"name":"\u003cLab \u0026 Co\u003e"},)"
            R"("stream":{"on":false,"path":"relay"},"v":2})");
}

}  // namespace
}  // namespace quillmere::stats

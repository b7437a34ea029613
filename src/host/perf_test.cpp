/*
 * Checks the latency line, the summary over windows and the words for a link, with made-up stage
 * times so that the results can be worked out by hand.
 */
#include "host/perf.h"

#include <gtest/gtest.h>

namespace quillmere::host {
namespace {

using namespace std::chrono_literals;

video::Times Encoded(std::chrono::nanoseconds encode) {
  video::Times t;
  t.capture = 2ms;
  t.encode = encode;
  return t;
}

TEST(LinkPerf, WindowLineAndPercentile) {
  struct Case {
    int n;
    double want_p95;
  } cases[] = {{100, 96}, {20, 20}, {1, 1}};
  for (const auto& c : cases) {
    LinkPerf p;
    EXPECT_EQ(p.Window(0, 10, 1, 0), "");  // nothing sent yet
    // Encode times of 1 to n ms make each value equal its rank: 100 frames pick index 95, which
    // holds 96, and a single frame picks index 0.
    for (int i = 1; i <= c.n; ++i) p.Frame(Encoded(std::chrono::milliseconds(i)));
    p.Frame(video::Times{});  // no stage times: not counted
    const std::string line = p.Window(30, 40, 3, 5);
    EXPECT_NE(line.find(base::Sprintf("(p95 %.1f)", c.want_p95)), std::string::npos) << line;
    EXPECT_NE(line.find(base::Sprintf("; %d frames, phone p95 30", c.n)), std::string::npos) << line;
    EXPECT_EQ(p.Window(0, 10, 1, 0), "");  // the window was emptied
  }
}

TEST(LinkPerf, SummaryOverWindows) {
  LinkPerf p;
  EXPECT_FALSE(p.Numbers(10s));
  for (int i = 0; i < 100; ++i) p.Frame(Encoded(4ms));
  // Total 14 = 10 to the phone + 2 capture + 2 decode; network 6 = 10 - 4 encode.
  const std::string line = p.Window(20, 10, 2, 2);  // 2 s is measured as given
  EXPECT_EQ(line,
            "latency: screen → phone 14 ms = capture 2.0 + crop 0.0 + wait 0.0 + encode 4.0 (p95 4.0) + network 6.0 + "
            "decode 2.0; 100 frames, phone p95 20");
  for (int i = 0; i < 100; ++i) p.Frame(Encoded(4ms));
  // This window's rate is 100 / 5 = 20 per second against 100 / 2 = 50 before, so the summary's
  // fps stays 50.
  p.Window(20, 10, 2, 0);  // measured: under 5 s counts as 5
  // 12.6 s rounds to the 13 expected of up_s.
  auto n = p.Numbers(std::chrono::milliseconds(12'600));
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["up_s"], 13);
  EXPECT_EQ((*n)["encode_ms"], 4);
  EXPECT_EQ((*n)["network_ms"], 6);
  EXPECT_EQ((*n)["total_ms"], 14);
  EXPECT_EQ((*n)["fps"], 50);  // the busier window
}

TEST(LinkPerf, AFullListStartsAgain) {
  LinkPerf p;
  for (size_t i = 0; i < LinkPerf::kMaxEncodes; ++i) p.Frame(Encoded(50ms));
  for (int i = 0; i < 10; ++i) p.Frame(Encoded(1ms));
  // The list was full at 2400, so the next frame emptied it and 10 times of 1 ms remain. The
  // average still covers all: (2400 * 50 + 10) / 2410 = 49.8.
  const std::string line = p.Window(0, 0, 0, 5);
  EXPECT_NE(line.find("(p95 1.0)"), std::string::npos) << line;  // only the frames since the list emptied
  EXPECT_NE(line.find("encode 49.8"), std::string::npos) << line;  // the averages keep the whole window
}

TEST(PerfWords, PeerVersionOnlyWhenPlain) {
  struct Case {
    const char* version;
    bool kept;
  } cases[] = {{"1.2.3", true}, {"1.2.3-beta", false}, {"v1", false}, {"", false}, {"12345678901234567", false}};
  // The last row has 17 characters, one over the limit, though all are digits.
  for (const auto& c : cases) {
    auto w = PerfWords({.path = 1, .os = "", .peer = "ios", .os_version = "", .peer_version = c.version});
    EXPECT_EQ(w.count("peer_version") == 1, c.kept) << c.version;
    EXPECT_EQ(w["via"], "relay");
    EXPECT_EQ(w["os"], "linux");
    EXPECT_EQ(w.count("os_version"), 0u);
  }
}

}  // namespace
}  // namespace quillmere::host

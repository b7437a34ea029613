/*
 * Checks the picture test on a fake system, from the painted pattern and the speed line up to
 * whole reports. The pure functions are compared with exact values. Probe is run for real with
 * one-second streams, so its report is searched for fixed pieces of text, the timings in between
 * being different each time. The fake's monitors, encoders and failures are set before the call
 * and decide which lines appear.
 */
#include "platform/windows/winscreen/probe.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/base/log_capture.h"
#include "platform/windows/winscreen/fake_system.h"

namespace quillmere::winscreen {
namespace {

using namespace std::chrono_literals;

TEST(Probe, Pattern) {
  const base::Bytes p = Pattern(40, 30, 2);
  // Unequal x and y make swapped axes show: blue would be (21 + 16) / 4 = 9 instead of 12.
  const int x = 33, y = 21;
  const uint8_t* px = &p[(size_t(y) * 40 + x) * 4];
  EXPECT_EQ(px[0], uint8_t((x + 16) / 4));
  EXPECT_EQ(px[1], uint8_t(y / 3));
  EXPECT_EQ(px[2], uint8_t((x + y + 32) / 8));
  EXPECT_EQ(px[3], 255);
  // Neighbouring numbers must differ, or a repaint would leave the screen unchanged and bring no
  // new picture.
  EXPECT_NE(Pattern(40, 30, 3), p);
}

TEST(Probe, SpeedLine) {
  Speed s;
  EXPECT_EQ(s.Line(1s), "no frames");
  for (int i = 1; i <= 10; ++i) {
    host::video::Frame f;
    f.data.resize(1000);
    f.w = 1920;
    f.h = 1080;
    // The order is capture, convert, wait, encode; the encode times run from 1 to 10 ms.
    f.times = {2ms, 1ms, 0ms, std::chrono::milliseconds(i)};
    s.Add(f);
  }
  // The encode mean is 55 / 10 = 5.5 and the total 2 + 1 + 0 + 5.5 = 8.5 ms; 10 × 1000 bytes in a
  // second are 0.08 Mbps, printed as 0.1.
  EXPECT_EQ(s.Line(1s),
            "1920×1080 H.264, 10 frames (10.0 fps, 0.1 Mbps): capture 2.0 ms + crop 1.0 + wait 0.0 + encode 5.5 (p95 "
            "10.0) = 8.5 ms before the network");
}

TEST(Probe, Args) {
  struct Case {
    std::vector<std::string> args;
    int secs;
    bool hevc;
  } cases[] = {
      {{}, 5, true},          {{"12"}, 12, true},  {{"h264"}, 5, false},
      {{"120", "h264"}, 120, false},
      // Words outside the set are passed over; the last number in range counts.
      {{"0"}, 5, true},   {{"121"}, 5, true},  {{"500", "h264"}, 5, false},
      {{"fast"}, 5, true},   {{"5", "6"}, 6, true}, {{"-3"}, 5, true}, {{"7", "0"}, 7, true},
  };
  for (const auto& c : cases) {
    const ProbeArgs a = ParseProbeArgs(c.args);
    EXPECT_EQ(a.duration, std::chrono::seconds(c.secs)) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(a.hevc, c.hevc) << (c.args.empty() ? "" : c.args[0]);
  }
}

// The statistics' display size is that of the display the screen shows (here
// the main one, listed second), rounded down to even sides, in real pixels.
TEST(Probe, ShownSize) {
  auto sys = std::make_shared<testing::FakeSystem>();
  Monitor side = sys->monitors[0];
  side.primary = false;
  side.device = "\\\\.\\DISPLAY2";
  side.path = "\\\\?\\DISPLAY#FAKE#2";
  side.w = 2560;
  side.h = 1440;
  sys->monitors[0].w = 1365;
  sys->monitors[0].h = 767;
  sys->monitors[0].x = 2560;
  // Put in front of the main display, so that simply taking the first in the list would give
  // 2560×1440 and fail the test.
  sys->monitors.insert(sys->monitors.begin(), side);
  EXPECT_EQ(ShownSize(sys), (std::pair<int, int>{1364, 766}));
  // With no display left the size must be missing rather than zero by zero.
  sys->monitors.clear();
  EXPECT_EQ(ShownSize(sys), std::nullopt);
}

// A second run is expected only when a card encoder exists and the variable is unset; "software"
// keeps it to one, and so does a computer without a card encoder.
TEST(Probe, Report) {
  struct Case {
    std::string encoder_env;
    bool card;
    int runs;
  } cases[] = {{"", true, 2}, {"software", true, 1}, {"", false, 1}};
  for (const auto& c : cases) {
    auto sys = std::make_shared<testing::FakeSystem>();
    // 144 / 96 is the 150% expected in the display line.
    sys->monitors[0].dpi = 144;
    // An H.264 encoder, to match the false passed to Probe for hevc.
    if (c.card) sys->media.card.emplace_back("Card H.264", "VEN_10DE", testing::TransformScript{});
    if (!c.encoder_env.empty()) sys->SetEnv("QM_WIN_ENCODER", c.encoder_env);
    base::LogCapture quiet;
    std::ostringstream out;
    ASSERT_TRUE(Probe(out, 1s, false, sys)) << out.str();
    const std::string r = out.str();
    EXPECT_NE(r.find("Windows build 19045, amd64, 8 cores\n"), std::string::npos) << r;
    EXPECT_NE(r.find("display \\\\.\\DISPLAY1 \"Fake Monitor\": 640×360 at 0, 0, 150%, main true, built in false, "
                     "turned false (shown)\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("graphics card: Fake Card (vendor 10DE, software renderer false)\n"), std::string::npos) << r;
    EXPECT_NE(r.find(c.card ? "encoders, H.264 on a graphics card: [\"Card H.264 VEN_10DE\"]\n"
                            : "encoders, H.264 on a graphics card: []\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("the host's way: first picture of the still desktop "), std::string::npos) << r;
    EXPECT_NE(r.find("the host's way: 640×360 H.264, "), std::string::npos) << r;
    EXPECT_NE(r.find(" repaints of a 640×360 pattern\n"), std::string::npos) << r;
    EXPECT_NE(r.find("the host's way: made with 640×360 as 640×360 H.264"), std::string::npos) << r;
    // This label with its colon begins the lines of the second run alone; the encoder list words
    // it differently.
    EXPECT_EQ(r.find("a graphics card's encoder: ") != std::string::npos, c.runs == 2) << r;
    if (c.runs == 2) {
      EXPECT_NE(r.find("a graphics card's encoder: made with 640×360 as 640×360 H.264 at up to 60 fps, 15000 kbps: "
                       "Desktop Duplication on Fake Card, Card H.264, never leaving the graphics card"),
                std::string::npos)
          << r;
    }
  }
}

TEST(Probe, Failures) {
  base::LogCapture quiet;
  auto sys = std::make_shared<testing::FakeSystem>();
  // The stream itself can start here; the painter fails, and its message must come through Probe
  // unchanged.
  sys->no_painter = true;
  std::ostringstream out;
  auto st = Probe(out, 1s, false, sys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no desktop to draw on");

  auto none = std::make_shared<testing::FakeSystem>();
  // With the processor's encoder failing and no card encoder added, no stream starts. The returned
  // error tells what that means to the user, while the report keeps the cause with its code.
  none->media.software_fails = Code(0x80004005);
  none->dup->open_fails = true;
  std::ostringstream out2;
  st = Probe(out2, 1s, false, none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the host's way gave no picture: a phone would see none");
  EXPECT_NE(out2.str().find("the host's way: no stream: the H.264 encoder: CoCreateInstance: 0x80004005\n"),
            std::string::npos)
      << out2.str();
}

}  // namespace
}  // namespace quillmere::winscreen

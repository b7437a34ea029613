/*
 * Checks how a peer's JSON introduction becomes Asks, and how those become picture options. One
 * table runs introductions through parsing and PictureOptions together; the second test keeps a
 * single Asks and applies settings to it in turn, so each expectation there depends on the calls
 * before it.
 */
#include "host/asks.h"

#include <gtest/gtest.h>

namespace quillmere::host {
namespace {

Asks Info(const char* json) { return AsksFromClientInfo(base::AsBytes(json)); }

TEST(Asks, CodecAndPixelCapsByPeer) {
  struct Case {
    const char* info;
    bool relay;
    bool hevc;
    int h264;
    // A relayed link is held to 60, even when nothing was asked or the JSON is bad; a direct one
    // keeps its 90, or 0 if it named none.
    int fps;
  } cases[] = {
      {R"({"edition":"ios","decoders":["h264","hevc"],"maxPixels":0})", false, true, 9437184, 0},
      {R"({"edition":"ios","decoders":["hevc"],"settings":{"codec":"h264"}})", false, false, 0, 0},
      {R"({"decoders":["hevc"],"maxPixels":8294400})", false, true, 2088960, 0},
      {R"({"decoders":["hevc"],"maxPixels":8294400,"maxPixelsFor":{"avc":3000000}})", false, true, 3000000, 0},
      {R"({"client":"mac","decoders":["hevc"],"maxPixels":500})", false, true, 500, 0},
      {R"({"settings":{"fps":90}})", true, false, 0, 60},
      {R"({"settings":{"fps":90}})", false, false, 0, 90},
      {R"(not json)", true, false, 0, 60},
  };
  for (const auto& c : cases) {
    const auto o = PictureOptions(Info(c.info), 15000, 3, c.relay);
    EXPECT_EQ(o.hevc, c.hevc) << c.info;
    EXPECT_EQ(o.max_pixels_h264, c.h264) << c.info;
    EXPECT_EQ(o.fps, c.fps) << c.info;
    EXPECT_EQ(o.key_every, 600);
    EXPECT_EQ(o.threads, 3);
  }
  EXPECT_FALSE(PictureOptions(Info(R"({"localCursor":true})"), 8000, 2, true).pointer);
}

TEST(Asks, SettingsClampAndReportChanges) {
  Asks a = Info(R"({"displays":1,"maxPixels":-5})");
  EXPECT_TRUE(a.displays);
  EXPECT_EQ(a.max_pixels, 0);
  EXPECT_FALSE(Info(R"({"displays":false})").displays);
  EXPECT_FALSE(Info(R"({"displays":0})").displays);
  EXPECT_TRUE(ApplySettings(a, base::AsBytes(R"({"fps":5})")));
  EXPECT_EQ(a.fps, 15);
  EXPECT_TRUE(ApplySettings(a, base::AsBytes(R"({"fps":240})")));
  EXPECT_EQ(a.fps, 120);
  // 240 clamps to the 120 already held, so nothing changed.
  EXPECT_FALSE(ApplySettings(a, base::AsBytes(R"({"fps":240})")));
  EXPECT_FALSE(ApplySettings(a, base::AsBytes(R"({"fps":"fast","codec":"h264"})")));  // a bad type changes nothing
  EXPECT_EQ(a.codec, "");
  EXPECT_FALSE(ApplySettings(a, {}));
  // Beyond the 64-bit range an integer is held at its end rather than wrapped to a negative one.
  EXPECT_FALSE(ApplySettings(a, base::AsBytes(R"({"fps":30.0})")));
  // Moves fps off 120, so that the next call's clamp back to 120 counts as a change.
  EXPECT_TRUE(ApplySettings(a, base::AsBytes(R"({"fps":30})")));
  EXPECT_TRUE(ApplySettings(a, base::AsBytes(R"({"fps":9223372036854775808})")));
  EXPECT_EQ(a.fps, 120);
  // Wrapping would give -1, which would end as 0 like the -5 above.
  EXPECT_EQ(Info(R"({"maxPixels":18446744073709551615})").max_pixels, INT64_MAX);
}

}  // namespace
}  // namespace quillmere::host

/*
 * Checks how a result's low 32 bits decide between success and an error that keeps its code, and
 * which GUID texts parse, using plain numbers and strings so that no COM call is made.
 */
#include "platform/windows/wincom/wincom.h"

#include <gtest/gtest.h>

namespace quillmere::wincom {
namespace {

TEST(Wincom, FailedResultsNameTheStepAndKeepTheCode) {
  EXPECT_TRUE(Failed(0, "x"));
  EXPECT_TRUE(Failed(1, "x"));  // S_FALSE
  EXPECT_TRUE(Failed(0xFFFFFFFF'00000000ull, "x")) << "only the low 32 bits count";
  const auto st = Failed(0x80004005, "IAudioClient::Initialize");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "IAudioClient::Initialize: 0x80004005");
  ASSERT_NE(st.error().As<HResult>(), nullptr);
  EXPECT_EQ(st.error().As<HResult>()->code, 0x80004005u);
}

TEST(Wincom, GuidLiteralsOfTheWindowsParts) {
  const Guid g = ParseGuid("BCDE0395-E52F-467C-8E3D-C4579291692E");
  EXPECT_EQ(g.data1, 0xBCDE0395u);
  EXPECT_EQ(g.data2, 0xE52F);
  EXPECT_EQ(g.data3, 0x467C);
  EXPECT_EQ(g.data4[0], 0x8E);
  EXPECT_EQ(g.data4[7], 0x2E);
  // Hex digits count in either case: both spellings give equal fields.
  EXPECT_EQ(ParseGuid("00000003-0000-0010-8000-00aa00389b71"), ParseGuid("00000003-0000-0010-8000-00AA00389B71"));
  // TryParseGuid, since ParseGuid would stop the test program at the first of these: braces, no
  // dashes, a last character that is no hex digit.
  for (const char* bad : {"{BCDE0395-E52F-467C-8E3D-C4579291692E}", "BCDE0395E52F467C8E3DC4579291692E",
                          "BCDE0395-E52F-467C-8E3D-C4579291692G"}) {
    EXPECT_FALSE(TryParseGuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmere::wincom

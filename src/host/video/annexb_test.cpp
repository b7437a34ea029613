#include "host/video/annexb.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quillmere::host::video {
namespace {

// Hex with spaces for readability.
base::Bytes H(std::string hex) {
  std::erase(hex, ' ');
  auto b = base::HexDecode(hex);
  EXPECT_TRUE(b) << hex;
  return b ? *b : base::Bytes{};
}

std::vector<std::string> Split(const base::Bytes& in) {
  std::vector<std::string> out;
  for (auto u : SplitAnnexB(in)) out.push_back(base::HexEncode(u));
  return out;
}

TEST(SplitAnnexB, Units) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"no start code", "6588 0001 0000", {}},
      {"short", "0000", {}},
      {"lone start code", "000001", {""}},
      {"one unit", "000001 65aa", {"65aa"}},
      {"4-byte codes", "00000001 6742 00000001 68ce", {"6742", "68ce"}},
      {"junk before first", "ffee00 000001 6711 000001 6822", {"6711", "6822"}},
      {"two codes in a row", "000001 000001 65", {"", "65"}},
      {"trailing zeros of a unit", "000001 419a0000 000001 0100", {"419a", "01"}},
      {"all zero unit", "000001 000000", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(H(c.in)), c.want) << c.name;
}

TEST(SplitAnnexB, ThreeAndFourByteCodesSplitAlike) {
  EXPECT_EQ(Split(H("00000001 6711 000001 6822 00000001 65")), Split(H("000001 6711 00000001 6822 000001 65")));
}

struct FrameCase {
  const char* name;
  std::string in;
  bool ok;
  std::string data;
  std::string params;
  bool key;
};

void Check(const FrameCase& c, const std::optional<Frame>& f, bool hevc) {
  ASSERT_EQ(f.has_value(), c.ok) << c.name;
  if (!f) return;
  EXPECT_EQ(base::HexEncode(f->data), base::HexEncode(H(c.data))) << c.name;
  EXPECT_EQ(base::HexEncode(f->params), base::HexEncode(H(c.params))) << c.name;
  EXPECT_EQ(f->key, c.key) << c.name;
  EXPECT_EQ(f->hevc, hevc) << c.name;
  EXPECT_EQ(f->w, 0);
  EXPECT_EQ(f->h, 0);
  EXPECT_NE(f->at, base::Clock::time_point{});
}

TEST(FromAnnexB, H264) {
  FrameCase cases[] = {
      {"no start code", "6588aa", false, "", "", false},
      {"sps pps idr", "00000001 6742 00000001 68ce 00000001 6588", true, "00000001 6588",
       "00000001 6742 00000001 68ce", true},
      {"aud and slice", "00000001 09f0 00000001 419a", true, "00000001 419a", "", false},
      {"parameter sets only", "00000001 6742 00000001 68ce", false, "", "", false},
      {"dropped units only", "000001 0605 000001 09f0", false, "", "", false},
      {"empty units skipped", "000001 000001 419a", true, "00000001 419a", "", false},
      {"trailing zeros trimmed", "000001 419a00 00", true, "00000001 419a", "", false},
      {"sei after slice dropped", "000001 419a 000001 0605", true, "00000001 419a", "", false},
      {"slices kept in order", "000001 6588 000001 6599 000001 0111", true,
       "00000001 6588 00000001 6599 00000001 0111", "", true},
      // The low five bits pick the type, whatever the reference bits say.
      {"idr with other nal_ref_idc", "000001 2588", true, "00000001 2588", "", true},
  };
  for (const auto& c : cases) Check(c, FromAnnexB(H(c.in)), false);
}

TEST(AnnexBStream, AKeyFrameWithoutParameterSetsCarriesTheLastOnes) {
  AnnexBStream units(false);
  EXPECT_EQ(units.Next(H("00000001 6588"))->params, base::Bytes{});  // none seen yet
  EXPECT_EQ(units.Next(H("00000001 6742 00000001 68ce 00000001 6588"))->params, H("00000001 6742 00000001 68ce"));
  EXPECT_EQ(units.Next(H("00000001 419a"))->params, base::Bytes{});  // not a key frame
  EXPECT_EQ(units.Next(H("00000001 6588"))->params, H("00000001 6742 00000001 68ce"));
  EXPECT_EQ(units.Next(H("00000001 6743 00000001 68cf 00000001 6588"))->params, H("00000001 6743 00000001 68cf"));
  EXPECT_FALSE(units.Next(H("6588aa")));
}

TEST(FromAnnexB, HEVC) {
  FrameCase cases[] = {
      {"vps sps pps idr", "00000001 4001 00000001 4201 00000001 4401 00000001 2601 aa", true,
       "00000001 2601aa", "00000001 4001 00000001 4201 00000001 4401", true},
      {"cra is a key frame", "000001 2a01 bb", true, "00000001 2a01bb", "", true},
      {"idr_n_lp is a key frame", "000001 2801", true, "00000001 2801", "", true},
      {"one-byte unit skipped", "000001 26 000001 0201", true, "00000001 0201", "", false},
      {"aud and sei dropped", "000001 4601 000001 4e01 000001 5001", false, "", "", false},
      {"trail slice with aud", "000001 4601 000001 0201 cc", true, "00000001 0201cc", "", false},
      {"parameter sets only", "000001 4001 000001 4201 000001 4401", false, "", "", false},
      {"nothing", "", false, "", "", false},
  };
  for (const auto& c : cases) Check(c, FromAnnexBHEVC(H(c.in)), true);
}

// Random streams rich in zeros and ones must never crash, and whatever comes
// out keeps the shape a frame promises.
TEST(FromAnnexB, RandomInputKeepsShape) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    base::Bytes in(rng() % 48);
    for (auto& b : in) {
      const unsigned r = rng() % 4;
      b = r == 0 ? 0 : r == 1 ? 1 : uint8_t(rng());
    }
    for (auto unit : SplitAnnexB(in)) {
      ASSERT_GE(unit.data(), in.data());
      ASSERT_LE(unit.data() + unit.size(), in.data() + in.size());
      if (!unit.empty()) {
        ASSERT_NE(unit.back(), 0);
      }
    }
    for (const auto& f : {FromAnnexB(in), FromAnnexBHEVC(in)}) {
      if (!f) continue;
      ASSERT_GE(f->data.size(), 5u);
      ASSERT_EQ(base::HexEncode(std::span(f->data).first(4)), "00000001");
      if (!f->params.empty()) {
        ASSERT_EQ(base::HexEncode(std::span(f->params).first(4)), "00000001");
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::host::video

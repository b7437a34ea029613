#include "features/sound/convert.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include <gtest/gtest.h>

namespace quillmere::sound {
namespace {

std::vector<int16_t> Samples(const std::vector<uint8_t>& b) {
  std::vector<int16_t> out(b.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8);
  return out;
}

std::vector<uint8_t> Floats(const std::vector<float>& v) {
  std::vector<uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

std::vector<uint8_t> Ints(const std::vector<int32_t>& v, int bytes) {
  std::vector<uint8_t> out;
  for (int32_t s : v) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(s) >> (8 * i)));
  }
  return out;
}

TEST(Converter, WritesSamplesOfEachFormat) {
  struct Case {
    const char* name;
    Format in;
    std::vector<uint8_t> packet;
    std::vector<int16_t> want;
  };
  const std::vector<Case> cases = {
      {"float: clamped, −1, a half rounded away from zero", {48000, 2, 32, true}, Floats({1.5f, -1.0f, 0.5f, -0.5f}),
       {32767, -32767, 16384, -16384}},
      {"float below −1 stops at −32768", {48000, 2, 32, true}, Floats({-2.0f, 0.0f}), {-32768, 0}},
      {"16-bit", {48000, 2, 16, false}, Ints({-32768, 16384}, 2), {-32767, 16384}},
      {"24-bit sign-extended", {48000, 2, 24, false}, Ints({-8388608, 4194304}, 3), {-32767, 16384}},
      {"32-bit", {48000, 2, 32, false}, Ints({INT32_MIN, 1 << 30}, 4), {-32767, 16384}},
      {"mono on both sides", {48000, 1, 16, false}, Ints({1000, -2000}, 2), {1000, 1000, -2000, -2000}},
      {"six channels give their first two", {48000, 6, 16, false}, Ints({100, 200, 300, 400, 500, 600}, 2),
       {100, 200}},
      {"a partial frame at the end is ignored", {48000, 2, 16, false}, Ints({7, 8, 9}, 2), {7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Converter conv(c.in);
    std::vector<uint8_t> out;
    conv.Convert(c.packet, out);
    EXPECT_EQ(Samples(out), c.want);
  }
}

// A 44.1 kHz ramp cut into packets at awkward places comes out exactly as
// the same ramp converted in one piece: the interpolation reaches back into
// the previous packet and the position keeps its fraction.
TEST(Converter, ResamplesAcrossPacketsAsInOnePiece) {
  const Format in{44100, 2, 16, false};
  std::vector<int32_t> ramp;
  for (int i = 0; i < 441; ++i) {
    ramp.push_back(i * 50);
    ramp.push_back(-i * 50);
  }
  const auto bytes = Ints(ramp, 2);
  Converter whole(in);
  std::vector<uint8_t> one;
  whole.Convert(bytes, one);
  EXPECT_NEAR(static_cast<double>(one.size()) / 4, 480, 1);  // 10 ms either way

  for (size_t cut : {1u, 7u, 147u, 440u}) {
    SCOPED_TRACE(cut);
    Converter parts(in);
    std::vector<uint8_t> out;
    parts.Convert(std::span(bytes).first(cut * 4), out);
    parts.Convert(std::span(bytes).subspan(cut * 4), out);
    EXPECT_EQ(out, one);
  }

  // The first output frame of the second packet lies between the first
  // packet's last frame and the second's first.
  Converter two(in);
  std::vector<uint8_t> out;
  two.Convert(Ints({0, 0, 0, 0, 0, 0}, 2), out);  // 3 frames: positions 0, 0.91875, 1.8375, 2.75625
  ASSERT_EQ(out.size(), 4u * 4);
  two.Convert(Ints({10000, 10000}, 2), out);  // position 3.675 − 3 past the carried frame
  const auto s = Samples(out);
  ASSERT_EQ(s.size(), 10u);
  EXPECT_EQ(s[8], static_cast<int16_t>(std::lround(10000.0 * (4 * 44100.0 / 48000 - 3))));
  EXPECT_EQ(s[8], 6750);
  EXPECT_EQ(s[9], s[8]);
}

TEST(Converter, ATonesFrequencyAndLengthSurviveResampling) {
  const Format in{44100, 2, 32, true};
  std::vector<float> tone;
  for (int i = 0; i < 44100; ++i) {
    const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 44100));
    tone.push_back(v);
    tone.push_back(v);
  }
  const auto bytes = Floats(tone);
  Converter conv(in);
  std::vector<uint8_t> out;
  for (size_t at = 0; at < bytes.size(); at += 441 * 8) conv.Convert(std::span(bytes).subspan(at, 441 * 8), out);
  const auto s = Samples(out);
  EXPECT_NEAR(static_cast<double>(s.size()) / 2, 48000, 2);
  int crossings = 0;
  for (size_t i = 2; i < s.size(); i += 2) crossings += (s[i - 2] < 0) != (s[i] < 0);
  EXPECT_NEAR(crossings, 2000, 2);
}

TEST(Chunker, CutsChunksAndDropsSilence) {
  const Format in{48000, 2, 16, false};
  struct Case {
    const char* name;
    int16_t value;
    size_t frames;
    size_t chunks;
  };
  const std::vector<Case> cases = {
      {"digital silence", 0, 2880, 0},
      {"within ±3", -3, 2880, 0},
      {"amplitude 4", 4, 2880, 3},
      {"amplitude −4", -4, 2880, 3},
      {"less than a chunk waits", 1000, 959, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chunker chunker(in);
    std::vector<size_t> sizes;
    const std::vector<int32_t> samples(c.frames * 2, c.value);
    chunker.Packet(Ints(samples, 2), false, base::Clock::now(),
                   [&](std::span<const uint8_t> chunk, base::Clock::time_point) { sizes.push_back(chunk.size()); });
    EXPECT_EQ(sizes, std::vector<size_t>(c.chunks, kChunkBytes));
  }

  // One loud sample sends its whole chunk; a silent packet throws away what was unfinished.
  Chunker chunker(in);
  std::vector<std::vector<uint8_t>> got;
  auto keep = [&](std::span<const uint8_t> chunk, base::Clock::time_point) { got.emplace_back(chunk.begin(), chunk.end()); };
  std::vector<int32_t> quiet(960 * 2, 0);
  quiet[777] = 4;
  chunker.Packet(Ints(quiet, 2), false, base::Clock::now(), keep);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Samples(got[0])[777], 4);
  chunker.Packet(Ints(std::vector<int32_t>(500 * 2, 100), 2), false, base::Clock::now(), keep);
  chunker.Packet(Ints(std::vector<int32_t>(10, 100), 2), true, base::Clock::now(), keep);
  chunker.Packet(Ints(std::vector<int32_t>(900 * 2, 200), 2), false, base::Clock::now(), keep);
  EXPECT_EQ(got.size(), 1u);  // 500 frames forgotten, 900 not yet a chunk
  chunker.Packet(Ints(std::vector<int32_t>(60 * 2, 200), 2), false, base::Clock::now(), keep);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Samples(got[1]).front(), 200);
}

}  // namespace
}  // namespace quillmere::sound

#include "features/sound/format.h"

#include <gtest/gtest.h>

#include "core/base/bytes.h"

namespace quillmere::sound {
namespace {

// Format blocks as the sound system hands them over, in hex (spaces ignored).
std::vector<uint8_t> Block(std::string hex) {
  std::erase(hex, ' ');
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The extensible tail: valid bits, channel mask, sub-format.
constexpr const char* kFloatSub = "03000000 0000 1000 8000 00AA00389B71";
constexpr const char* kPcmSub = "01000000 0000 1000 8000 00AA00389B71";

TEST(MixFormat, ReadsEachTagAndRefusesWhatItCannot) {
  struct Case {
    const char* name;
    std::string block;
    Format want;
    const char* error;  // nullptr when the format is read
  };
  const std::vector<Case> cases = {
      {"extensible float 48 kHz stereo (the usual shared mix)",
       std::string("FEFF 0200 80BB0000 00600500 0800 2000 1600 2000 03000000 ") + kFloatSub,
       {48000, 2, 32, true}, nullptr},
      {"extensible PCM 44.1 kHz 5.1, 24-bit in 32", std::string("FEFF 0600 44AC0000 00000000 1800 2000 1600 1800 3F000000 ") + kPcmSub,
       {44100, 6, 32, false}, nullptr},
      {"extensible PCM 24-bit packed", std::string("FEFF 0200 80BB0000 00000000 0600 1800 1600 1800 03000000 ") + kPcmSub,
       {48000, 2, 24, false}, nullptr},
      {"plain PCM 16-bit mono (no extra size at all)", "0100 0100 803E0000 007D0000 0200 1000", {16000, 1, 16, false},
       nullptr},
      {"plain float", "0300 0200 44AC0000 00000000 0800 2000 0000", {44100, 2, 32, true}, nullptr},
      {"extensible cut short", std::string("FEFF 0200 80BB0000 00000000 0800 2000 1500 2000 03000000 ") + kFloatSub, {},
       "the device's sound format is cut short"},
      {"extensible with its tail missing", "FEFF 0200 80BB0000 00000000 0800 2000 1600", {},
       "the device's sound format is cut short"},
      {"fewer bytes than a format", "0100 0200 80BB0000 00000000 0400", {}, "the device's sound format is cut short"},
      {"extensible of another sub-format (AC-3 over S/PDIF)",
       "FEFF 0200 80BB0000 00000000 0400 1000 1600 1000 03000000 92000000 0000 1000 8000 00AA00389B71", {},
       "the device's sound format ({00000092-0000-0010-8000-00AA00389B71}) isn't one Quillmere reads"},
      {"another tag (A-law)", "0600 0200 401F0000 00000000 0200 0800 0000", {},
       "the device's sound format (tag 6) isn't one Quillmere reads"},
      {"8 bits", "0100 0200 80BB0000 00000000 0200 0800 0000", {},
       "the device's sound format (48000 Hz, 2 channels, 8 bits) isn't one Quillmere reads"},
      {"7999 Hz", "0100 0200 3F1F0000 00000000 0400 1000 0000", {},
       "the device's sound format (7999 Hz, 2 channels, 16 bits) isn't one Quillmere reads"},
      {"384001 Hz", "0100 0200 01DC0500 00000000 0400 1000 0000", {},
       "the device's sound format (384001 Hz, 2 channels, 16 bits) isn't one Quillmere reads"},
      {"33 channels", "0100 2100 80BB0000 00000000 4200 1000 0000", {},
       "the device's sound format (48000 Hz, 33 channels, 16 bits) isn't one Quillmere reads"},
      {"no channels", "0100 0000 80BB0000 00000000 0000 1000 0000", {},
       "the device's sound format (48000 Hz, 0 channels, 16 bits) isn't one Quillmere reads"},
      {"16-bit float", "0300 0200 80BB0000 00000000 0400 1000 0000", {},
       "the device's sound format (48000 Hz, 2 channels, 16 bits) isn't one Quillmere reads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ReadMixFormat(Block(c.block));
    if (c.error == nullptr) {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(*f, c.want);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace quillmere::sound

#include "features/sound/format.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "core/base/format.h"

namespace quillmere::sound {

namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;
constexpr size_t kWaveFormat = 16;   // the fields before the extra size
constexpr size_t kBaseSize = 18;     // WAVEFORMATEX
constexpr size_t kExtensible = 22;   // the extra bytes of WAVEFORMATEXTENSIBLE
constexpr size_t kSubFormatAt = 24;  // after the valid bits and the channel mask

// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT share all but the first byte.
constexpr std::array<uint8_t, 16> SubType(uint8_t first) {
  return {first, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
}
constexpr auto kSubPcm = SubType(1);
constexpr auto kSubFloat = SubType(3);

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::string GuidText(std::span<const uint8_t, 16> g) {
  char out[40];
  std::snprintf(out, sizeof out, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", U32(g.data()),
                U16(g.data() + 4), U16(g.data() + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return out;
}

base::Result<Format> ReadMixFormat(std::span<const uint8_t> b) {
  if (b.size() < kWaveFormat) return base::Fail("the device's sound format is cut short");
  const uint16_t tag = U16(b.data());
  Format f;
  f.channels = U16(b.data() + 2);
  const uint32_t rate = U32(b.data() + 4);
  f.bits = U16(b.data() + 14);
  const size_t extra = b.size() >= kBaseSize ? U16(b.data() + 16) : 0;
  switch (tag) {
    case kTagPcm:
      break;
    case kTagFloat:
      f.is_float = true;
      break;
    case kTagExtensible: {
      if (extra < kExtensible || b.size() < kBaseSize + kExtensible) {
        return base::Fail("the device's sound format is cut short");
      }
      const auto sub = b.subspan(kSubFormatAt).first<16>();
      if (std::memcmp(sub.data(), kSubFloat.data(), 16) == 0) {
        f.is_float = true;
      } else if (std::memcmp(sub.data(), kSubPcm.data(), 16) != 0) {
        return base::Fail(base::Sprintf("the device's sound format (%s) isn't one Quillmere reads", GuidText(sub)));
      }
      break;
    }
    default:
      return base::Fail(base::Sprintf("the device's sound format (tag %d) isn't one Quillmere reads", tag));
  }
  const bool bits_ok = f.is_float ? f.bits == 32 : (f.bits == 16 || f.bits == 24 || f.bits == 32);
  if (rate < 8000 || rate > 384000 || f.channels < 1 || f.channels > 32 || !bits_ok) {
    return base::Fail(base::Sprintf("the device's sound format (%d Hz, %d channels, %d bits) isn't one Quillmere reads",
                                    rate, f.channels, f.bits));
  }
  f.rate = static_cast<int>(rate);
  return f;
}

}  // namespace quillmere::sound

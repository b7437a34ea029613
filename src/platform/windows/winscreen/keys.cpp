#include "platform/windows/winscreen/keys.h"

#include <map>

#include "host/input/keys.h"

namespace quillmere::winscreen {

namespace {

// Media keys by virtual key, sent as extended keys.
const std::map<uint32_t, uint16_t>& MediaKeys() {
  static const std::map<uint32_t, uint16_t> t = {{113, 173}, {114, 174}, {115, 175},
                                                 {163, 176}, {164, 179}, {165, 177}};
  return t;
}

// Set-1 scan codes of the keys that carry the extended prefix.
const std::map<uint32_t, uint16_t>& ExtendedScans() {
  static const std::map<uint32_t, uint16_t> t = {
      {96, 28},  {97, 29},  {98, 53},  {99, 55},  {100, 56}, {102, 71},  {103, 72},  {104, 73},  {105, 75},
      {106, 77}, {107, 79}, {108, 80}, {109, 81}, {110, 82}, {111, 83}, {125, 91}, {126, 92}, {127, 93}};
  return t;
}

// Scan codes of keys past the range where evdev codes equal scan codes.
const std::map<uint32_t, uint16_t>& PlainScans() {
  static const std::map<uint32_t, uint16_t> t = [] {
    std::map<uint32_t, uint16_t> m = {{117, 89}, {194, 118}};
    for (uint32_t f = 183; f <= 193; ++f) m[f] = static_cast<uint16_t>(100 + (f - 183));
    return m;
  }();
  return t;
}

}  // namespace

std::optional<Stroke> KeyFor(uint32_t code, bool down) {
  const uint32_t up = down ? 0 : kKeyUp;
  if (auto it = MediaKeys().find(code); it != MediaKeys().end()) return Stroke{it->second, 0, kKeyExtended | up};
  // Letters go by virtual key; the sender adds the scan code of the layout in front.
  if (const int32_t letter = host::input::Letter(code); letter != 0) {
    return Stroke{static_cast<uint16_t>(letter - 32), 0, up};
  }
  if (auto it = ExtendedScans().find(code); it != ExtendedScans().end()) {
    return Stroke{0, it->second, kKeyScanCode | kKeyExtended | up};
  }
  if (auto it = PlainScans().find(code); it != PlainScans().end()) return Stroke{0, it->second, kKeyScanCode | up};
  if (code >= 1 && code <= 88 && code != 84 && code != 85) {
    return Stroke{0, static_cast<uint16_t>(code), kKeyScanCode | up};
  }
  return std::nullopt;
}

std::vector<Stroke> KeysymFor(uint32_t keysym, bool down) {
  const uint32_t up = down ? 0 : kKeyUp;
  switch (keysym) {
    case 0xFF08: return {Stroke{8, 0, up}};
    case 0xFF09: return {Stroke{9, 0, up}};
    case 0xFF0D: return {Stroke{13, 0, up}};
    default: break;
  }
  uint32_t cp = 0;
  if ((keysym >> 24) == 0x01) {
    cp = keysym & 0xFFFFFF;
  } else if (keysym <= 0xFF) {
    cp = keysym;
  } else {
    return {};
  }
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  if (cp < 0x10000) return {Stroke{0, static_cast<uint16_t>(cp), kKeyUnicode | up}};
  return {Stroke{0, static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)), kKeyUnicode | up},
          Stroke{0, static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)), kKeyUnicode | up}};
}

std::optional<ButtonEvent> ButtonFor(int32_t code, bool down) {
  switch (code) {
    case 272: return ButtonEvent{down ? 2u : 4u, 0};
    case 273: return ButtonEvent{down ? 8u : 16u, 0};
    case 274: return ButtonEvent{down ? 32u : 64u, 0};
    case 275: return ButtonEvent{down ? 128u : 256u, 1};
    case 276: return ButtonEvent{down ? 128u : 256u, 2};
    default: return std::nullopt;
  }
}

}  // namespace quillmere::winscreen

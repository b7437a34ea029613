#pragma once
// evdev keys, X keysyms and evdev buttons as Windows input events.

#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere::winscreen {

// Windows keyboard-event flags.
inline constexpr uint32_t kKeyExtended = 1;
inline constexpr uint32_t kKeyUp = 2;
inline constexpr uint32_t kKeyUnicode = 4;
inline constexpr uint32_t kKeyScanCode = 8;

// One keyboard event: vk is 0 when the event names a scan code or a UTF-16 unit.
struct Stroke {
  uint16_t vk = 0;
  uint16_t scan = 0;
  uint32_t flags = 0;
  bool operator==(const Stroke&) const = default;
};

// The event that presses or releases an evdev key; nothing for a key Windows is not sent.
std::optional<Stroke> KeyFor(uint32_t code, bool down);
// The Unicode events (none, one or a surrogate pair) that type one keysym.
std::vector<Stroke> KeysymFor(uint32_t keysym, bool down);

// Mouse-event flags and data of an evdev button.
struct ButtonEvent {
  uint32_t flags = 0;
  uint32_t data = 0;
  bool operator==(const ButtonEvent&) const = default;
};
std::optional<ButtonEvent> ButtonFor(int32_t code, bool down);

}  // namespace quillmere::winscreen

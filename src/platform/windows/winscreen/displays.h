#pragma once
// The computer's displays: their stable identities, the display list phones
// see, which one to show, whether the set changed, and the encoded size
// under a pixel cap. The platform half (displays_windows.cpp) lists them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/screen/screen.h"

namespace quillmere::winscreen {

// One display as found.
struct Monitor {
  intptr_t handle = 0;
  std::string device{};  // the GDI device name, "\\.\DISPLAY1"
  int x = 0, y = 0;      // top-left corner in virtual-desktop pixels
  int w = 0, h = 0;
  bool primary = false;
  int dpi = 96;             // 96 when the system gives none; 0 only before the first look
  std::string name{};       // the attached monitor's friendly name; may be empty
  std::string path{};       // its device path; may be empty
  bool builtin = false;     // a laptop's own panel
  bool turned = false;      // rotated

  // The device path, or the device name without one: what the identity hashes.
  const std::string& Identity() const { return path.empty() ? device : path; }
  // dpi / 96; 1 without a dpi.
  double Scale() const { return dpi <= 0 ? 1.0 : dpi / 96.0; }
  // The identity's digest as a GUID-shaped text, and a positive odd number from it.
  std::string Uuid() const;
  uint32_t Id() const;
};

// The same display for a stream: identity, device, place, size, dpi and
// rotation (the friendly name does not count).
bool SameShown(const Monitor& a, const Monitor& b);
// The same list, position by position, the friendly name and primary flag counting too.
bool SameSet(const std::vector<Monitor>& a, const std::vector<Monitor>& b);

// The display list in place order (by x, then y), in points.
std::vector<host::screen::Display> Listed(const std::vector<Monitor>& monitors);

// The display to show: by uuid, else (no uuid) by id, else the primary, else the first.
std::optional<Monitor> Pick(const std::vector<Monitor>& monitors, std::string_view uuid, uint32_t id);

// The size to encode a w×h picture at under the smaller positive of two caps:
// smooth scales to fit; otherwise halvings that keep the short side at 360 or more.
host::screen::Pixels PictureSize(int w, int h, int first_cap, int second_cap, bool smooth);

// At most units UTF-16 units from the byte offset, up to a zero unit, as UTF-8.
std::string Utf16At(std::span<const uint8_t> buffer, size_t offset, size_t units);

// The platform's displays, in its enumeration order (Windows only).
std::vector<Monitor> Monitors();

}  // namespace quillmere::winscreen

#pragma once
// Whether a failed call on the session bus is one the other side never
// answered in time (sd-bus's own deadline, or the bus's), as a desktop that
// hangs, or is stopped, leaves every call.

#include <string_view>

#include <sdbus-c++/Error.h>

namespace quillmere::desktop {

// By the bus error's name.
inline bool NoAnswer(std::string_view name) {
  return name == "org.freedesktop.DBus.Error.Timeout" || name == "org.freedesktop.DBus.Error.NoReply";
}
inline bool NoAnswer(const sdbus::Error& e) { return NoAnswer(e.getName()); }

}  // namespace quillmere::desktop

#pragma once
// Whether a failed call on the session bus is one the other side never
// answered in time (sd-bus's own deadline, or the bus's), as a desktop that
// hangs, or is stopped, leaves every call.

#include <sdbus-c++/Error.h>

namespace quillmere::desktop {

inline bool NoAnswer(const sdbus::Error& e) {
  return e.getName() == "org.freedesktop.DBus.Error.Timeout" || e.getName() == "org.freedesktop.DBus.Error.NoReply";
}

}  // namespace quillmere::desktop

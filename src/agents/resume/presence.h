#pragma once
// What the operating system itself says of the user's presence, for the
// continue service's tests before it types into a session outside tmux.
// Windows answers both; elsewhere they can't be told here (a Linux desktop
// session answers through its bus instead).

#include <chrono>
#include <cstdint>
#include <utility>

namespace quillmere::agents::resume {

// (how long since the last keyboard or mouse input of the signed-in session, could tell).
std::pair<std::chrono::milliseconds, bool> SystemIdle();
// (the signed-in session is locked, could tell).
std::pair<bool, bool> SessionLocked();

// The idle time from two 32-bit millisecond tick counts, right across the counter's wrap.
inline std::chrono::milliseconds TicksBetween(uint32_t last_input, uint32_t now) {
  return std::chrono::milliseconds(static_cast<uint32_t>(now - last_input));
}

}  // namespace quillmere::agents::resume

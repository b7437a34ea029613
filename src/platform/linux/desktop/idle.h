#pragma once
// What the desktop session says of its user's presence: how long since the
// last input (the compositor's idle monitor) and whether the screen saver,
// GNOME's lock screen, is active. Linux only.

#include <chrono>
#include <utility>

namespace quillmere::desktop {

class Desktop;

// (idle for, could tell).
std::pair<std::chrono::milliseconds, bool> IdleTime(Desktop& desktop);
// (active, could tell).
std::pair<bool, bool> ScreenSaverActive(Desktop& desktop);

}  // namespace quillmere::desktop

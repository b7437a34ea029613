#include <windows.h>

#include <wtsapi32.h>

#include "agents/resume/presence.h"

namespace quillmere::agents::resume {

std::pair<std::chrono::milliseconds, bool> SystemIdle() {
  LASTINPUTINFO info{};
  info.cbSize = sizeof info;
  if (!GetLastInputInfo(&info)) return {std::chrono::milliseconds(0), false};
  return {TicksBetween(info.dwTime, GetTickCount()), true};
}

// WTSSessionInfoEx (25) answers WTSINFOEXW: Level, then (8-aligned) the
// level-1 record whose SessionFlags (0 locked, 1 unlocked) is its third field.
std::pair<bool, bool> SessionLocked() {
  LPWSTR info = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, static_cast<WTS_INFO_CLASS>(25),
                                   &info, &bytes) ||
      info == nullptr) {
    return {false, false};
  }
  std::pair<bool, bool> locked{false, false};
  const auto* raw = reinterpret_cast<const uint8_t*>(info);
  if (bytes >= 20 && *reinterpret_cast<const DWORD*>(raw) == 1) {
    const LONG flags = *reinterpret_cast<const LONG*>(raw + 16);
    if (flags == 0 || flags == 1) locked = {flags == 0, true};
  }
  WTSFreeMemory(info);
  return locked;
}

}  // namespace quillmere::agents::resume

#include <windows.h>

#include <optional>
#include <string_view>

#include "agents/sessions/internal/usage.h"

namespace quillmere::agents::sessions::internal {

std::optional<std::optional<Usage>> SystemUsage(std::string_view root, int pid) {
  if (root != kSystemRoot) return std::nullopt;
  HANDLE h = OpenProcess(0x1000, FALSE, static_cast<DWORD>(pid));
  if (!h) return std::optional<Usage>{};
  FILETIME created, exited, kernel, user;
  const BOOL ok = GetProcessTimes(h, &created, &exited, &kernel, &user);
  CloseHandle(h);
  if (!ok) return std::optional<Usage>{};
  auto value = [](FILETIME t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  Usage u;
  u.ticks = value(kernel) + value(user);
  u.start = static_cast<double>(static_cast<int64_t>(value(created)) - 116444736000000000LL) / 10'000'000.0;
  return std::optional<Usage>{u};
}

}  // namespace quillmere::agents::sessions::internal

namespace quillmere::agents::sessions {

int CurrentUid() { return -1; }

}  // namespace quillmere::agents::sessions

#include <ctime>

#include "core/base/clock.h"

namespace quillmere::base {

int UtcOffsetSeconds(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{}, utc{};
  if (localtime_s(&local, &t) != 0 || gmtime_s(&utc, &t) != 0) return 0;
  // Both broken-down times read as UTC; their difference is the offset.
  return static_cast<int>(_mkgmtime(&local) - _mkgmtime(&utc));
}

std::tm LocalTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_s(&local, &t) != 0) return std::tm{};
  return local;
}

}  // namespace quillmere::base

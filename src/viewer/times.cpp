#include "viewer/times.h"

#include <chrono>

namespace quillmere::viewer {

std::string TimeText(base::Time t) {
  if (t == base::Time{}) return std::string(kZeroTime);
  return base::FormatRFC3339(t);
}

base::Result<base::Time> ParseTime(std::string_view text) {
  int year = 0;
  for (size_t i = 0; i < 4 && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return base::ParseRFC3339(text);  // its own failure
    year = year * 10 + (text[i] - '0');
  }
  // A nanosecond count holds the years 1678 to 2261; the year-1 zero time and
  // anything as far out means "never" rather than an overflow.
  if (text.size() >= 4 && (year < 1679 || year > 2261)) return base::Time{};
  return base::ParseRFC3339(text);
}

base::Time SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace quillmere::viewer

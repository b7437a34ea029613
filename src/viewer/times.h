#pragma once
// The viewer's times in its files: RFC 3339 in the local zone, the zero time
// (never) as the year-1 text that readers of the file expect.

#include <string>
#include <string_view>

#include "core/base/format.h"

namespace quillmere::viewer {

inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string TimeText(base::Time t);
// Years outside what a nanosecond clock holds (the zero time among them) read as base::Time{}.
base::Result<base::Time> ParseTime(std::string_view text);
base::Time SystemNow();

}  // namespace quillmere::viewer

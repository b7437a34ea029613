#pragma once
// The local time zone, as far as the system's texts need it.

#include <cstdint>
#include <ctime>

namespace quillmere::base {

// Seconds east of UTC of the local time zone at the given Unix time.
int UtcOffsetSeconds(int64_t unix_seconds);

// The local calendar time at the given Unix time; all zero when the system can't tell.
std::tm LocalTime(int64_t unix_seconds);

}  // namespace quillmere::base

#pragma once
// The local time zone, as far as the system's texts need it.

#include <cstdint>

namespace quillmere::base {

// Seconds east of UTC of the local time zone at the given Unix time.
int UtcOffsetSeconds(int64_t unix_seconds);

}  // namespace quillmere::base

#pragma once
// Numbers in sentences people read: byte counts and counted nouns.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::base {

// A byte count: "%d bytes" below 1,000, else one decimal and KB, MB, GB or TB (powers of 1,000).
std::string BytesForPeople(double bytes);
// A count with its noun: "1 page", "2 pages".
std::string Counted(int64_t n, std::string_view one, std::string_view many);

}  // namespace quillmere::base

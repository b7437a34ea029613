#pragma once
// Text as byte-oriented formats read it (HTTP headers, /proc and /sys files, tool output, settings files): white
// space is the ASCII set only, so a byte of a UTF-8 character is never taken for it.

#include <string_view>

namespace quillmere::base {

// Space, tab, line feed, vertical tab, form feed and carriage return: what the C locale's isspace takes.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// s without leading and trailing bytes of the set.
std::string_view TrimAscii(std::string_view s, std::string_view set = kAsciiSpace);

}  // namespace quillmere::base

#pragma once
// Unicode character classes and case mapping over UTF-8 text, by the rules the
// agent readers share: white space is tab, line feed, vertical tab, form feed,
// carriage return, U+0085 and every character of general category Z; an
// invalid byte is a character of its own that belongs to no class.

#include <string>
#include <string_view>

namespace quillmere::base {

bool IsUnicodeSpace(long r);
// Line feed, vertical tab, form feed, carriage return, U+0085, U+2028, U+2029.
bool IsLineBreak(long r);
// General category L.
bool IsLetter(long r);

// Simple lower-case mapping per character; invalid bytes are kept as they are.
std::string ToLower(std::string_view s);
// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
// s with every invalid UTF-8 byte replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);

}  // namespace quillmere::base

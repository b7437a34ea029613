#pragma once
// UTF-8 decoding by the rules the system's texts follow: an invalid byte is
// one rune of width 1, surrogates and overlong forms are invalid.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere::base {

// The rune at the start of s and its width in bytes; the rune is -1 for an
// invalid sequence (width 1) and for an empty s (width 0).
std::pair<long, size_t> DecodeRune(std::string_view s);
std::string EncodeRune(char32_t r);
size_t RuneCount(std::string_view s);
// The first max runes of s.
std::string_view TruncateRunes(std::string_view s, size_t max);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(char32_t r);

}  // namespace quillmere::base

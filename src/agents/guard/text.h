#pragma once
// Unicode helpers the guard's rules share: code point decoding that never
// fails, folding for case-blind comparisons, and small ASCII tests.

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::agents::guard {

// The code points of s; each byte of invalid UTF-8 becomes U+FFFD.
std::u32string Runes(std::string_view s);
void AppendRune(std::string& out, char32_t r);
std::string Utf8(std::u32string_view s);

// Unicode NFC, then the simple lower-case mapping per code point, with
// U+0130 as "i" U+0307 and U+017F as "s".
std::string Fold(std::string_view s);
// The simple lower-case mapping per code point (no normalisation).
std::string LowerUnicode(std::string_view s);
std::string LowerAscii(std::string_view s);
std::string UpperAscii(std::string_view s);

bool IsUpperRune(char32_t r);
bool IsLowerRune(char32_t r);
bool IsNumberRune(char32_t r);  // Unicode category N*
bool IsSpaceRune(char32_t r);   // Unicode white space

inline bool IsAsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlnum(char32_t c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }

bool StartsWith(std::string_view s, std::string_view p);
bool EndsWith(std::string_view s, std::string_view p);
bool Contains(std::string_view s, std::string_view p);
std::string Replace(std::string_view s, char from, char to);
// Trims spaces and tabs at both ends.
std::string_view TrimBlank(std::string_view s);
// Trims Unicode white space at both ends.
std::string TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace quillmere::agents::guard

namespace quillmere::agents::guard {
bool IsLetterRune(char32_t r);  // Unicode category L*
}  // namespace quillmere::agents::guard

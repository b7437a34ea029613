#pragma once
// The alphabet of pairing, review and setup codes: digits and capitals
// without I, L, O and U, so that a code read aloud or typed is not mistaken.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::store {

inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

bool InCodeAlphabet(char c);
// Exactly length characters, each from the alphabet.
bool IsAlphabetCode(std::string_view code, size_t length);
// A review code as typed (dashes anywhere, letters in either case): its 8
// characters, or none when it isn't one.
std::optional<std::string> ReviewCode(std::string_view typed);
// length characters from the secure random source: each byte's value modulo
// 32 picks one character of the alphabet, in order.
std::string RandomAlphabetCode(size_t length);

}  // namespace quillmere::store

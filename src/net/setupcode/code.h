#pragma once
// Setup codes: the 10-character code a phone shows and a person types on the
// computer, however it was typed (lower case, dashes, look-alike letters,
// full-width forms, a Korean keyboard left in Hangul mode), checked by its
// last character before anything goes to the network.

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace quillmere::setupcode {

// A setup code in canonical form: 10 characters of the code alphabet, the
// tenth the check character of the first nine.
struct Code {
  std::string text;
  bool operator==(const Code&) const = default;
};

// Compared by identity.
const base::Error& ErrLength();  // not 10 characters once normalised
const base::Error& ErrTypo();    // the check character does not match

// Hangul syllables and letters as the keys of the Korean 2-set layout that
// type them; full-width forms as their ASCII characters; the rest unchanged.
std::string HangulKeys(std::string_view typed);
// The alphabet's characters the typed text stands for, in order.
std::string Normalize(std::string_view typed);
base::Result<Code> Parse(std::string_view typed);
// The check character of nine characters of the alphabet.
char Check(std::string_view nine);

// The first 3 characters: the code's place in the relay's addresses.
std::string Locator(std::string_view code);
// ABCDE-FGHJK for 10 characters; anything else unchanged.
std::string Shown(std::string_view code);

}  // namespace quillmere::setupcode

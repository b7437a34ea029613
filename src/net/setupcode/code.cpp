/*
 * Turns whatever was typed into a canonical code or an error, keeping no state between calls.
 * Parse runs the text through Normalize, which first lets HangulKeys undo a Korean keyboard, and
 * then tests the length and the check character in that order.
 */
#include "net/setupcode/code.h"

#include <array>

#include "core/base/utf8.h"
#include "net/store/code_alphabet.h"

namespace quillmere::setupcode {

namespace {

// Keys of the Hangul compatibility letters U+3131 to U+3163, in order; a
// capital is the key with Shift.
constexpr std::array<std::string_view, 51> kLetterKeys = {
    "r",  "R",  "rt", "s",  "sw", "sg", "e",  "E",  "f",  "fr", "fa", "fq", "ft", "fx", "fv", "fg", "a",
    "q",  "Q",  "qt", "t",  "T",  "d",  "w",  "W",  "c",  "z",  "x",  "v",  "g",  "k",  "o",  "i",  "O",
    "j",  "p",  "u",  "P",  "h",  "hk", "ho", "hl", "y",  "n",  "nj", "np", "nl", "b",  "m",  "ml", "l"};

// A syllable's parts as places in kLetterKeys; the vowels are 30 onwards.
constexpr std::array<int, 19> kInitials = {0, 1, 3, 6, 7, 8, 16, 17, 18, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
// In the order Unicode gives a syllable's finals; -1 is no final. Places 7, 18 and 24 (E, Q, W)
// are missing because these letters never end a syllable.
constexpr std::array<int, 28> kFinals = {-1, 0,  1,  2,  3,  4,  5,  6,  8,  9,  10, 11, 12, 13,
                                         14, 15, 16, 17, 19, 20, 21, 22, 23, 25, 26, 27, 28, 29};
constexpr int kVowels = 30;

// c has to be in the alphabet: find's npos is not a place.
int Value(char c) { return static_cast<int>(store::kCodeAlphabet.find(c)); }

}  // namespace

const base::Error& ErrLength() {
  static const base::Error& e =
      *new base::Error(base::Error::Sentinel("a code from the phone is 10 characters, like ABCDE-FGHJK"));
  return e;
}

const base::Error& ErrTypo() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("that code has a typo: check it on your phone"));
  return e;
}

std::string HangulKeys(std::string_view typed) {
  std::string out;
  while (!typed.empty()) {
    auto [r, width] = base::DecodeRune(typed);
    if (r >= 0xAC00 && r <= 0xD7A3) {
      // A syllable is numbered as (initial * 21 + vowel) * 28 + final, and 588 is 21 * 28. U+D55C
      // gives s = 10588: initial 18, vowel 0, final 4, so g, k, s.
      const long s = r - 0xAC00;
      out += kLetterKeys[size_t(kInitials[size_t(s / 588)])];
      out += kLetterKeys[size_t(kVowels + (s % 588) / 28)];
      if (const int f = kFinals[size_t(s % 28)]; f >= 0) out += kLetterKeys[size_t(f)];
    } else if (r >= 0x3131 && r <= 0x3163) {
      out += kLetterKeys[size_t(r - 0x3131)];
    } else if (r >= 0xFF01 && r <= 0xFF5E) {
      out += static_cast<char>(r - 0xFEE0);
    } else {
      out += typed.substr(0, width);
    }
    typed.remove_prefix(width);
  }
  return out;
}

std::string Normalize(std::string_view typed) {
  std::string out;
  for (char c : HangulKeys(typed)) {
    // Capitals come first, so the look-alike tests below need only one case: o becomes O, then 0.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (c == 'U') c = 'V';
    if (store::InCodeAlphabet(c)) out += c;
  }
  return out;
}

char Check(std::string_view nine) {
  int sum = 0;
  // The weights 1, 3, 5 up to 17 are odd and so share no factor with 32: one mistyped character
  // always changes the result.
  for (size_t i = 0; i < nine.size(); ++i) sum += static_cast<int>(2 * i + 1) * Value(nine[i]);
  return store::kCodeAlphabet[size_t(sum % 32)];
}

base::Result<Code> Parse(std::string_view typed) {
  std::string code = Normalize(typed);
  // Also keeps code[9] below in range.
  if (code.size() != 10) return base::Fail(ErrLength());
  if (code[9] != Check(std::string_view(code).substr(0, 9))) return base::Fail(ErrTypo());
  return Code{std::move(code)};
}

std::string Locator(std::string_view code) { return code.size() <= 2 ? std::string() : std::string(code.substr(0, 3)); }

std::string Shown(std::string_view code) {
  if (code.size() != 10) return std::string(code);
  return std::string(code.substr(0, 5)) + "-" + std::string(code.substr(5));
}

}  // namespace quillmere::setupcode

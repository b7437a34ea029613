/*
 * Checks codes against one shared alphabet, tidies typed ones and makes random ones.
 */
#include "net/store/code_alphabet.h"

#include <cctype>

#include "core/base/bytes.h"

namespace quillmere::store {

bool InCodeAlphabet(char c) { return kCodeAlphabet.find(c) != std::string_view::npos; }

bool IsAlphabetCode(std::string_view code, size_t length) {
  if (code.size() != length) return false;
  for (char c : code) {
    if (!InCodeAlphabet(c)) return false;
  }
  return true;
}

std::optional<std::string> ReviewCode(std::string_view typed) {
  std::string plain;
  for (char c : typed) {
    // Dashes may stand anywhere and do not count towards the eight characters.
    if (c != '-') plain += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (!IsAlphabetCode(plain, 8)) return std::nullopt;
  return plain;
}

std::string RandomAlphabetCode(size_t length) {
  const base::Bytes random = base::SecureRandomBytes(length);
  std::string out;
  out.reserve(length);
  // 256 is a multiple of 32, so each index from 0 to 31 is equally likely; byte 200 gives index 8.
  for (uint8_t b : random) out += kCodeAlphabet[b % 32];
  return out;
}

}  // namespace quillmere::store

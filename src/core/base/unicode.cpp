/*
 * Classifies characters and rewrites or checks UTF-8 text by decoding one rune at a time and
 * advancing by its width. An invalid byte decodes to -1 with width 1, so each loop moves past it
 * and treats it on its own.
 */
#include "core/base/unicode.h"

#include <utf8proc.h>

#include "core/base/utf8.h"

namespace quillmere::base {

bool IsUnicodeSpace(long r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case 0x85:
      return true;
    default:
      break;
  }
  // Rules out the other characters below 0xA0 without a lookup, and -1 with them; the plain space
  // goes on and is found as category ZS.
  if (r < 0x20 || (r > 0x20 && r < 0xA0)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_ZS: case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

bool IsLineBreak(long r) {
  switch (r) {
    case '\n': case '\v': case '\f': case '\r': case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

bool IsLetter(long r) {
  if (r < 0) return false;
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s.substr(i));
    // An invalid byte is -1 and so passes this test too; it is copied from s, since r no longer
    // holds its value.
    if (r < 0x80) {
      // ASCII and invalid bytes.
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out += c;
    } else {
      out += EncodeRune(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
    i += n;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // A start equal to the size means no visible character has been seen yet. For " a b " start
  // becomes 1 and end moves from 2 to 4, giving "a b".
  size_t start = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s.substr(i));
    if (!IsUnicodeSpace(r)) {
      if (start == s.size()) start = i;
      end = i + n;
    }
    i += n;
  }
  if (start == s.size()) return s.substr(s.size());
  return s.substr(start, end - start);
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto [r, n] = DecodeRune(s.substr(i));
    if (r < 0) return false;
    i += n;
  }
  return true;
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s.substr(i));
    if (r < 0) {
      // These three bytes are U+FFFD in UTF-8. Each invalid byte adds its own, so the result can
      // be longer than s.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace quillmere::base

/*
 * Converts between UTF-8 and code points, and builds the case, trimming and splitting helpers on
 * top of that. Runes and Utf8 are the two ends of the path: text is decoded, changed or tested by
 * code point, and encoded again. Pure ASCII input takes a shorter way in the lower-casing
 * functions, which must give the same result as the long one. No state is kept between calls.
 */
#include "agents/guard/text.h"

#include <cstdlib>

#include <utf8proc.h>

#include "core/base/utf8.h"

namespace quillmere::agents::guard {

std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    auto [r, w] = base::DecodeRune(s.substr(i));
    // Moving on by one byte after a failure guarantees that the loop ends and that decoding can
    // pick up again at the next byte.
    if (r < 0 || w == 0) {
      out.push_back(0xFFFD);
      i += 1;
    } else {
      out.push_back(static_cast<char32_t>(r));
      i += w;
    }
  }
  return out;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  out += base::EncodeRune(r);
}

std::string Utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t r : s) AppendRune(out, r);
  return out;
}

static bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string LowerUnicode(std::string_view s) {
  if (IsAscii(s)) return LowerAscii(s);
  std::string out;
  for (char32_t r : Runes(s)) AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
  return out;
}

std::string Fold(std::string_view s) {
  // ASCII text is already in NFC, so lower-casing it is all that is needed.
  if (IsAscii(s)) return LowerAscii(s);
  // Valid UTF-8 first, so the normaliser accepts it.
  std::string valid = Utf8(Runes(s));
  std::string nfc = valid;
  // utf8proc_NFC returns memory from malloc that must be freed here, or null on failure, in which
  // case the text goes on without normalisation.
  if (utf8proc_uint8_t* p = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(valid.c_str()))) {
    nfc = reinterpret_cast<char*>(p);
    std::free(p);
  }
  std::string out;
  for (char32_t r : Runes(nfc)) {
    if (r == 0x130) {
      out += "i";
      AppendRune(out, 0x307);
    } else if (r == 0x17F) {
      out += "s";
    } else {
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
  }
  return out;
}

bool IsUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return utf8proc_isupper(static_cast<utf8proc_int32_t>(r));
}
bool IsLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return utf8proc_islower(static_cast<utf8proc_int32_t>(r));
}
bool IsNumberRune(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// substr shortens the count when s is the shorter one, so the comparison is then false and nothing
// is read past the end.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::string Replace(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out)
    if (c == from) c = to;
  return out;
}

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string TrimSpace(std::string_view s) {
  std::u32string r = Runes(s);
  size_t a = 0, b = r.size();
  while (a < b && IsSpaceRune(r[a])) ++a;
  while (b > a && IsSpaceRune(r[b - 1])) --b;
  // Untouched ASCII is returned as it is. Other text is encoded again from its code points, so
  // invalid bytes come back as U+FFFD even when nothing was trimmed.
  if (a == 0 && b == r.size() && IsAscii(s)) return std::string(s);
  return Utf8(std::u32string_view(r).substr(a, b - a));
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs one step past the last character to add the final part. Empty parts are kept:
  // \"a,,b\" gives three, and an empty text gives one empty part.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace quillmere::agents::guard

namespace quillmere::agents::guard {
bool IsLetterRune(char32_t r) {
  if (r < 0x80) return IsAsciiLetter(r);
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // The letter categories Lu, Ll, Lt, Lm and Lo are neighbours in utf8proc's enumeration, so a
  // range test covers them.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}
}  // namespace quillmere::agents::guard

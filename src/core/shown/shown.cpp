/*
 * Cleans text in one pass: Line decodes a code point at a time, and the three predicates decide
 * whether it becomes a space, is dropped or counts as a combining mark. White space is tested
 * before the dropped characters, since tab and newline are in both sets and must part words.
 */
#include "core/shown/shown.h"

#include <utf8proc.h>

#include "core/base/utf8.h"

namespace quillmere::shown {

namespace {

bool IsWhiteSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsDropped(char32_t r) {
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  switch (r) {
    case 0x115F: case 0x1160: case 0x2800: case 0x3164: case 0xFFA0: case 0xFFFC:
      return true;
    default:
      return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_CF;
  }
}

bool IsCombining(char32_t r) {
  const auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_ME;
}

}  // namespace

std::string Line(std::string_view text, size_t max) {
  std::string out;
  size_t written = 0;
  bool pending_space = false;
  int marks = 0;
  for (size_t i = 0; i < text.size();) {
    const auto [rune, width] = base::DecodeRune(text.substr(i));
    const std::string_view bytes = text.substr(i, width);
    i += width;
    if (rune < 0) continue;
    const auto r = static_cast<char32_t>(rune);
    if (IsWhiteSpace(r)) {
      // The space is only noted here and written before the next kept character, so none lands at
      // either end.
      if (written > 0) pending_space = true;
      continue;
    }
    if (IsDropped(r)) continue;
    if (IsCombining(r)) {
      if (written == 0 || ++marks > 4) continue;
    } else {
      marks = 0;
    }
    if (pending_space) {
      // The space and the character after it must both fit: with max 4, "abc def" stops at "abc".
      if (written + 2 > max) break;
      out += ' ';
      ++written;
      pending_space = false;
    }
    if (written >= max) break;
    out.append(bytes);
    ++written;
  }
  return out;
}

}  // namespace quillmere::shown

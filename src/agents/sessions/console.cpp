/*
 * Chooses the console rows to read, turns their UTF-16 units into UTF-8 lines and parses the
 * helper's pid argument, with no system calls of its own.
 */
#include "agents/sessions/console.h"

#include <algorithm>
#include <charconv>

#include "core/base/utf8.h"

namespace quillmere::agents::sessions {

std::pair<int, int> ConsoleRows(int top, int bottom) { return {std::max(top, bottom - (kConsoleRows - 1)), bottom}; }

std::string ConsoleRow(std::u16string_view units, size_t read) {
  units = units.substr(0, std::min(read, units.size()));
  while (!units.empty() && (units.back() == u' ' || units.back() == u'\0')) units.remove_suffix(1);
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t r = units[i];
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Joins both halves and steps past the second: D83D DE00 gives 10000 + F400 + 200 = 1F600.
      r = 0x10000 + ((r - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (r >= 0xD800 && r <= 0xDFFF) {
      r = 0xFFFD;  // half a pair
    }
    out += base::EncodeRune(r);
  }
  return out;
}

std::string ConsoleText(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += r;
    out += '\n';
  }
  return out;
}

std::optional<int64_t> ConsolePid(const std::vector<std::string>& args) {
  if (args.size() != 1) return std::nullopt;
  const std::string& a = args[0];
  int64_t pid = 0;
  auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), pid);
  // Parsing stops at the first character that is no digit, so "12x" fails on p. An empty argument
  // fails on ec before a[0] is read.
  if (ec != std::errc() || p != a.data() + a.size() || pid <= 0 || a[0] == '+') return std::nullopt;
  return pid;
}

}  // namespace quillmere::agents::sessions

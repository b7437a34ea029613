#include "platform/linux/desktop/keysyms.h"

#include <charconv>
#include <mutex>
#include <vector>

namespace quillmere::desktop {

namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::unordered_map<std::string, char32_t> ParseKeysyms(std::string_view text) {
  std::unordered_map<std::string, char32_t> table;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const auto f = Fields(line);
    if (f.size() != 2 || f[0].front() == '#') continue;
    uint32_t code = 0;
    auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), code, 16);
    if (ec != std::errc() || end != f[1].data() + f[1].size()) continue;
    table.emplace(std::string(f[0]), static_cast<char32_t>(code));
  }
  return table;
}

std::optional<char32_t> KeysymChar(std::string_view name) {
  static const auto table = ParseKeysyms(KeysymText());
  auto it = table.find(std::string(name));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<char32_t> KeysymNumberChar(uint32_t keysym) {
  switch (keysym) {
    case 0xff08: return U'\b';
    case 0xff09: return U'\t';
    case 0xff0d: return U'\r';
    default: break;
  }
  if (keysym >= 0x20 && keysym <= 0xff && !(keysym >= 0x7f && keysym < 0xa0)) return static_cast<char32_t>(keysym);
  if ((keysym & 0xff000000u) == 0x01000000u) {
    const char32_t c = keysym & 0xffffff;
    if (c == 0 || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

}  // namespace quillmere::desktop

#include "platform/linux/desktop/keymap.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "core/base/ascii.h"
#include "platform/linux/desktop/keysyms.h"

namespace quillmere::desktop {

namespace {

// The patterns a keymap is read with.
struct Patterns {
  RE2 section{R"re((?m)^xkb_(keycodes|types|compatibility|symbols)\b[^{]*\{)re"};
  RE2 keycode{R"re(<([^>]+)>\s*=\s*(\d+)\s*;)re"};
  RE2 alias{R"re(alias\s+<([^>]+)>\s*=\s*<([^>]+)>\s*;)re"};
  RE2 type{R"re(type\s+"([^"]+)"\s*\{([^}]*)\})re"};
  RE2 map{R"re(map\[([^\]]+)\]\s*=\s*(?:Level)?(\d+)\s*;)re"};
  // xkbcomp writes "group1", libxkbcommon "Group1".
  RE2 name{R"re(name\[(?:[Gg]roup)?(\d+)\]\s*=\s*"([^"]*)")re"};
  RE2 key{R"re(key\s+<([^>]+)>\s*\{)re"};
  RE2 key_type{R"re(type(?:\[(?:Group)?(\d+)\])?\s*=\s*"([^"]+)")re"};
  RE2 symbols{R"re(symbols\[(?:Group)?(\d+)\]\s*=\s*\[([^\]]*)\])re"};
  RE2 bare{R"re(^\s*\[([^\]]*)\])re"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

int Number(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : -1;
}

std::vector<std::string> List(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    const size_t j = std::min(s.find(sep, i), s.size());
    out.emplace_back(base::TrimAscii(s.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

// The character a keysym name in a keymap types: a name of the table, a
// Unicode keysym "U20AC", or a number "0x..." of a Latin-1 or Unicode keysym.
std::optional<char32_t> SymbolChar(std::string_view sym) {
  if (auto c = KeysymChar(sym)) return c;
  uint32_t v = 0;
  if (sym.size() > 1 && sym[0] == 'U') {
    auto [end, ec] = std::from_chars(sym.data() + 1, sym.data() + sym.size(), v, 16);
    if (ec == std::errc() && end == sym.data() + sym.size()) return KeysymNumberChar(0x01000000u | v);
  }
  if (sym.size() > 2 && sym[0] == '0' && (sym[1] == 'x' || sym[1] == 'X')) {
    auto [end, ec] = std::from_chars(sym.data() + 2, sym.data() + sym.size(), v, 16);
    if (ec == std::errc() && end == sym.data() + sym.size()) return KeysymNumberChar(v);
  }
  return std::nullopt;
}

// The keys to hold for a combination of modifiers, or nothing when it needs
// one this program never holds (Lock, Control, NumLock, ...).
std::optional<std::vector<uint32_t>> Holds(std::string_view mods) {
  std::vector<uint32_t> hold;
  for (const std::string& m : List(mods, '+')) {
    if (m == "Shift") {
      hold.push_back(kLeftShift);
    } else if (m == "LevelThree" || m == "Mod5") {
      hold.push_back(kRightAlt);
    } else if (m != "None") {
      return std::nullopt;
    }
  }
  return hold;
}

// For each level of a type the fewest keys that reach it; level 1 needs none.
using Levels = std::map<int, std::vector<uint32_t>>;

Levels TypeLevels(std::string_view body) {
  Levels levels{{1, {}}};
  re2::StringPiece in(body.data(), body.size());
  std::string mods, level;
  while (RE2::FindAndConsume(&in, P().map, &mods, &level)) {
    auto hold = Holds(mods);
    const int l = Number(level);
    if (!hold || l < 1) continue;
    auto it = levels.find(l);
    if (it == levels.end() || it->second.size() > hold->size()) levels[l] = *hold;
  }
  return levels;
}

// The levels of a key without a type, as XKB picks one by the number of symbols.
Levels DefaultLevels(size_t symbols) {
  if (symbols <= 1) return {{1, {}}};
  if (symbols == 2) return {{1, {}}, {2, {kLeftShift}}};
  return {{1, {}}, {2, {kLeftShift}}, {3, {kRightAlt}}, {4, {kLeftShift, kRightAlt}}};
}

// The text between one section's brace and the next section's start.
std::map<std::string, std::string_view> Sections(std::string_view text) {
  std::map<std::string, std::string_view> out;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m[2];
  std::vector<std::pair<std::string, size_t>> starts;
  size_t pos = 0;
  while (pos <= text.size() && P().section.Match(in, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    const size_t end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    starts.emplace_back(std::string(m[1].data(), m[1].size()), end);
    pos = end;
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t stop = i + 1 < starts.size() ? starts[i + 1].second : text.size();
    out.emplace(starts[i].first, text.substr(starts[i].second, stop - starts[i].second));
  }
  return out;
}

// Small letters of the Latin, Greek and Cyrillic scripts.
bool IsLowerLetter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 0xdf && c <= 0xff && c != 0xf7) || (c >= 0x100 && c <= 0x24f) ||
         (c >= 0x3b1 && c <= 0x3c9) || (c >= 0x430 && c <= 0x45f);
}

}  // namespace

std::optional<Stroke> Keymap::Find(char32_t c, size_t g) const {
  if (chars.empty()) return std::nullopt;
  if (g >= chars.size()) g = 0;
  auto it = chars[g].find(c);
  if (it == chars[g].end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> FixedKey(uint32_t keysym) {
  switch (keysym) {
    case 0xff0d: return 28;
    case 0xff09: return 15;
    case 0xff08: return 14;
    default: return std::nullopt;
  }
}

base::Result<Keymap> ReadKeymap(std::string_view text) {
  const auto sections = Sections(text);
  auto kc = sections.find("keycodes");
  auto sy = sections.find("symbols");
  if (kc == sections.end() || sy == sections.end()) return base::Fail("the keymap has no keycodes or no symbols");

  std::unordered_map<std::string, int> codes;
  {
    re2::StringPiece in(kc->second.data(), kc->second.size());
    std::string name, code;
    while (RE2::FindAndConsume(&in, P().keycode, &name, &code)) codes[name] = Number(code);
    in = re2::StringPiece(kc->second.data(), kc->second.size());
    std::string alias, target;
    while (RE2::FindAndConsume(&in, P().alias, &alias, &target)) {
      if (auto it = codes.find(target); it != codes.end()) codes[alias] = it->second;
    }
  }
  std::unordered_map<std::string, Levels> types;
  if (auto ty = sections.find("types"); ty != sections.end()) {
    re2::StringPiece in(ty->second.data(), ty->second.size());
    std::string name, body;
    while (RE2::FindAndConsume(&in, P().type, &name, &body)) types[name] = TypeLevels(body);
  }

  Keymap km;
  const std::string_view symbols = sy->second;
  {
    re2::StringPiece in(symbols.data(), symbols.size());
    std::string group, name;
    while (RE2::FindAndConsume(&in, P().name, &group, &name)) {
      const int g = Number(group);
      if (g < 1 || g > 4) continue;
      if (km.names.size() < size_t(g)) km.names.resize(g);
      km.names[g - 1] = name;
    }
  }

  // Each key's symbols per group: level 1 first.
  struct KeySyms {
    uint32_t key;
    std::vector<std::vector<std::string>> groups;
    std::vector<std::string> type;  // per group; "" for the key's own or none
  };
  std::vector<KeySyms> keys;
  {
    re2::StringPiece in(symbols.data(), symbols.size());
    std::string name;
    while (RE2::FindAndConsume(&in, P().key, &name)) {
      const size_t start = static_cast<size_t>(in.data() - symbols.data());
      const size_t close = symbols.find('}', start);
      if (close == std::string_view::npos) break;
      const std::string_view body = symbols.substr(start, close - start);
      auto code = codes.find(name);
      if (code == codes.end() || code->second < 8) continue;
      KeySyms k{static_cast<uint32_t>(code->second - 8), {}, {}};
      auto put = [&k](int g, std::string_view list) {
        if (g < 1 || g > 4) return;
        if (k.groups.size() < size_t(g)) k.groups.resize(g);
        k.groups[g - 1] = List(list, ',');
      };
      re2::StringPiece b(body.data(), body.size());
      std::string g, list, type;
      if (RE2::PartialMatch(b, P().bare, &list)) put(1, list);
      while (RE2::FindAndConsume(&b, P().symbols, &g, &list)) put(Number(g), list);
      b = re2::StringPiece(body.data(), body.size());
      k.type.assign(4, "");
      while (RE2::FindAndConsume(&b, P().key_type, &g, &type)) {
        if (g.empty()) {
          for (auto& t : k.type) t = type;
        } else if (int n = Number(g); n >= 1 && n <= 4) {
          k.type[n - 1] = type;
        }
      }
      keys.push_back(std::move(k));
    }
  }

  size_t groups = std::max<size_t>(1, km.names.size());
  for (const auto& k : keys) groups = std::max(groups, k.groups.size());
  km.names.resize(groups);
  km.chars.resize(groups);
  km.letters.resize(groups);
  // The lowest level wins, then the lowest key, so typing holds as little as it can.
  std::stable_sort(keys.begin(), keys.end(), [](const KeySyms& a, const KeySyms& b) { return a.key < b.key; });
  for (int level = 1; level <= 8; ++level) {
    for (const auto& k : keys) {
      for (size_t g = 0; g < k.groups.size(); ++g) {
        const auto& syms = k.groups[g];
        if (size_t(level) > syms.size()) continue;
        auto t = types.find(k.type[g]);
        const Levels levels = t != types.end() ? t->second : DefaultLevels(syms.size());
        auto l = levels.find(level);
        if (l == levels.end()) continue;
        auto c = SymbolChar(syms[level - 1]);
        if (!c) continue;
        km.chars[g].emplace(*c, Stroke{k.key, l->second});
        if (level == 1 && IsLowerLetter(*c)) km.letters[g].emplace(*c, k.key);
      }
    }
  }
  for (const auto& k : keys) {
    if (k.groups.empty() || k.groups[0].empty()) continue;
    // A key with fewer groups than the keymap types its first group's symbols in the others.
    bool same = true;
    for (size_t g = 1; g < k.groups.size() && same; ++g) same = !k.groups[g].empty() && k.groups[g][0] == k.groups[0][0];
    if (same) km.same.insert(k.key);
  }
  return km;
}

}  // namespace quillmere::desktop

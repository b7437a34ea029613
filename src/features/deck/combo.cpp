/*
 * Turns text such as cmd+shift+p into a key code plus modifier bits, and turns those two numbers
 * back into text. Both directions rest on tables built on first use and unchanged afterwards: the
 * parser looks up words, the writers look up codes and bits. Parsing stops at the first problem
 * and answers with a message, while writing has an answer for unknown codes too. Table order shows
 * outside, in the name lists and in the order FormatCombo writes modifiers.
 */
#include "features/deck/combo.h"

#include <array>

#include "core/base/ascii.h"
#include "core/base/format.h"

namespace quillmere::deck {

namespace {

// A key is read by name or alias but written as name or linux_name. The two can disagree: code 51
// is delete in one and Backspace in the other, while the linux_name Delete belongs to code 117.
struct KeyDef {
  int64_t code;
  std::string name;
  std::vector<std::string> aliases;
  std::string linux_name;
};

const std::vector<KeyDef>& Keys() {
  static const std::vector<KeyDef> keys = [] {
    std::vector<KeyDef> k = {
        {36, "return", {"enter"}, "Enter"},       {48, "tab", {}, "Tab"},
        {49, "space", {}, "Space"},               {51, "delete", {"backspace"}, "Backspace"},
        {117, "forward_delete", {}, "Delete"},    {53, "escape", {"esc"}, "Esc"},
        {123, "left", {}, "←"},                   {124, "right", {}, "→"},
        {126, "up", {}, "↑"},                     {125, "down", {}, "↓"},
        {115, "home", {}, "Home"},                {119, "end", {}, "End"},
        {116, "page_up", {"pageup"}, "PgUp"},     {121, "page_down", {"pagedown"}, "PgDn"},
        {27, "minus", {"-"}, "-"},                {24, "equal", {"="}, "="},
        {33, "left_bracket", {"["}, "["},         {30, "right_bracket", {"]"}, "]"},
        {42, "backslash", {"\\"}, "\\"},          {41, "semicolon", {";"}, ";"},
        {39, "quote", {"'"}, "'"},                {43, "comma", {","}, ","},
        {47, "period", {"."}, "."},               {44, "slash", {"/"}, "/"},
        {50, "grave", {"`"}, "`"},
    };
    // Indexed by letter, not by code: p is index 15, so its code is 35.
    static constexpr std::array<int, 26> kLetters = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                                     45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
    for (int i = 0; i < 26; ++i) {
      k.push_back({kLetters[i], std::string(1, char('a' + i)), {}, std::string(1, char('A' + i))});
    }
    static constexpr std::array<int, 10> kDigits = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    for (int i = 0; i < 10; ++i) k.push_back({kDigits[i], std::to_string(i), {}, std::to_string(i)});
    static constexpr std::array<int, 20> kF = {122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                               103, 111, 105, 107, 113, 106, 64, 79,  80,  90};
    for (int i = 0; i < 20; ++i) k.push_back({kF[i], "f" + std::to_string(i + 1), {}, "F" + std::to_string(i + 1)});
    return k;
  }();
  return keys;
}

struct Modifier {
  int64_t bit;
  std::vector<std::string> words;
};
// Row order is the order FormatCombo writes, and words[0] is the word it writes, so no row may
// have an empty list.
const std::vector<Modifier>& Modifiers() {
  static const std::vector<Modifier> m = {
      {0x800000, {"fn"}},
      {0x40000, {"ctrl", "control", "⌃"}},
      {0x80000, {"option", "opt", "alt", "⌥"}},
      {0x20000, {"shift", "⇧"}},
      {0x100000, {"cmd", "command", "⌘"}},
  };
  return m;
}

const KeyDef* KeyByName(std::string_view name) {
  for (const KeyDef& k : Keys()) {
    if (k.name == name) return &k;
    for (const std::string& a : k.aliases) {
      if (a == name) return &k;
    }
  }
  return nullptr;
}

const KeyDef* KeyByCode(int64_t code) {
  for (const KeyDef& k : Keys()) {
    if (k.code == code) return &k;
  }
  return nullptr;
}

// Zero can mean "not a modifier" because no row has a zero bit.
int64_t ModifierFlag(std::string_view word) {
  for (const Modifier& m : Modifiers()) {
    for (const std::string& w : m.words) {
      if (w == word) return m.bit;
    }
  }
  return 0;
}


std::string KeyText(const KeyDef* k, int64_t code, bool linux) {
  if (k == nullptr) return base::Sprintf("key %d", code);
  return linux ? k->linux_name : k->name;
}

}  // namespace

base::Result<Combo> ParseCombo(std::string_view text) {
  // Tested before splitting, as + is the separator: cmd++ gets this message, while cmd++p goes on
  // and fails on its empty middle part.
  if (text == "+" || (text.size() >= 2 && text.substr(text.size() - 2) == "++")) {
    return base::Fail("“+” isn't a key of its own: write shift+equal");
  }
  std::string lower(base::TrimAscii(text));
  // Changes ASCII letters alone, so the UTF-8 bytes of ⌘ or ⇧ pass through as they are.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  const std::string whole(text);
  Combo combo;
  // Kept apart from combo.code, where 0 is a real key, the letter a.
  bool have_key = false;
  size_t start = 0;
  while (true) {
    size_t plus = lower.find('+', start);
    std::string_view part = base::TrimAscii(std::string_view(lower).substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (part.empty()) {
      return base::Fail(base::Sprintf("“%s” has an empty part: write modifiers and one key joined by +, like cmd+shift+p", whole));
    }
    if (int64_t bit = ModifierFlag(part); bit != 0) {
      // Compares bits, not words, so ctrl+⌃ counts as a repeat.
      if (combo.flags & bit) return base::Fail(base::Sprintf("“%s” names a modifier twice", whole));
      combo.flags |= bit;
    } else {
      const KeyDef* k = KeyByName(part);
      if (k == nullptr) {
        return base::Fail(base::Sprintf(
            "“%s” isn't a key Quillmere knows: use a–z, 0–9, f1–f20, return, tab, space, delete, escape, the arrows "
            "(left, right, up, down), home, end, page_up, page_down or a symbol (minus, equal, comma, period, slash…)",
            std::string(part)));
      }
      if (have_key) return base::Fail(base::Sprintf("“%s” has two keys: a combination is modifiers and one key", whole));
      have_key = true;
      combo.code = k->code;
    }
    // After a trailing + the loop runs once more and finds an empty part, so "cmd+" is refused.
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (!have_key) return base::Fail(base::Sprintf("“%s” has no key, only modifiers: add one, like cmd+shift+p", whole));
  return combo;
}

std::string FormatCombo(int64_t code, int64_t flags) {
  std::string out;
  for (const Modifier& m : Modifiers()) {
    // Bits without a row are dropped from the text.
    if (flags & m.bit) out += m.words[0] + "+";
  }
  return out + KeyText(KeyByCode(code), code, false);
}

std::string LinuxCombo(int64_t code, int64_t flags) {
  std::string out;
  if (flags & 0x800000) out += "Fn+";
  // Control and cmd share one Ctrl, so 0x140000 with code 0 gives Ctrl+A, and the flags can't be
  // recovered from this text.
  if (flags & (0x40000 | 0x100000)) out += "Ctrl+";
  if (flags & 0x80000) out += "Alt+";
  if (flags & 0x20000) out += "Shift+";
  return out + KeyText(KeyByCode(code), code, true);
}

std::vector<std::string> KeyNames() {
  std::vector<std::string> out;
  for (const KeyDef& k : Keys()) out.push_back(k.name);
  return out;
}

std::vector<std::string> ModifierNames() {
  std::vector<std::string> out;
  for (const Modifier& m : Modifiers()) out.push_back(m.words[0]);
  return out;
}

std::string ControlWord(std::string_view t) {
  static const std::vector<std::pair<std::string_view, std::string_view>> words = {
      {"toggle", "toggle"}, {"fader", "fader"},         {"knob", "knob"},           {"xy", "XY pad"},
      {"pad", "drum pad"},  {"jog", "jog wheel"},       {"blank", "blank slot"},    {"agent", "session status key"}};
  for (const auto& [k, w] : words) {
    if (k == t) return std::string(w);
  }
  return {};
}

}  // namespace quillmere::deck

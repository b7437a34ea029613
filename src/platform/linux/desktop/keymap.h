#pragma once
// What an XKB keymap, as text, says about typing: for each layout group the
// keys (Linux input event codes) and the keys held with them that type each
// character, and the key of each letter.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quillmere::desktop {

// Linux input event codes of the keys held for a shift level.
inline constexpr uint32_t kLeftShift = 42;
inline constexpr uint32_t kRightAlt = 100;  // ISO_Level3_Shift on the layouts that have a third level

// One key press that types a character.
struct Stroke {
  uint32_t key = 0;
  std::vector<uint32_t> hold{};  // pressed before key, released after it
  bool operator==(const Stroke&) const = default;
};

struct Keymap {
  std::vector<std::string> names{};                   // the groups' names, by group
  std::vector<std::map<char32_t, Stroke>> chars{};     // per group
  std::vector<std::map<char32_t, uint32_t>> letters{};  // per group: lower-case letter to its key
  std::set<uint32_t> same{};                           // keys that type the same in every group

  size_t Groups() const { return chars.size(); }
  // The stroke of c in group g (the first group when g is out of range).
  std::optional<Stroke> Find(char32_t c, size_t g) const;
};

// Reads a keymap as xkbcomp or libxkbcommon write it. Fails only when the
// text holds no keycodes or no symbols section.
base::Result<Keymap> ReadKeymap(std::string_view text);

// The fixed keys: Return, Tab and BackSpace by their keysyms.
std::optional<uint32_t> FixedKey(uint32_t keysym);

}  // namespace quillmere::desktop

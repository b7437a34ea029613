#pragma once
// The character each printable X keysym name types, read from a table made
// from X11's keysymdef.h (keysyms.txt, written by scripts/gen-keysyms.sh).

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <string>

namespace quillmere::desktop {

// Lines of a name, a blank and a hexadecimal code point; a line of another
// shape, a "#" comment or a number beyond 32 bits is skipped.
std::unordered_map<std::string, char32_t> ParseKeysyms(std::string_view text);

// The code point the keysym name types, from the embedded table (parsed once,
// on first use, from any thread).
std::optional<char32_t> KeysymChar(std::string_view name);

// The code point an X keysym number types: Latin-1 below 256, 0x01000000 plus
// a code point, and BackSpace, Tab and Return; nothing for other keysyms.
std::optional<char32_t> KeysymNumberChar(uint32_t keysym);

// The embedded table's text.
std::string_view KeysymText();

}  // namespace quillmere::desktop

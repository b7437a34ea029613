#pragma once
// The key combinations AI assistants write ("cmd+shift+p"): the key and
// modifier tables, the reader, and the two ways of writing a code and its Mac
// modifier flags back as text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quillmere::deck {

struct Combo {
  int64_t code = 0;
  int64_t flags = 0;
};

base::Result<Combo> ParseCombo(std::string_view text);
// The assistant's form: shift+cmd+p.
std::string FormatCombo(int64_t code, int64_t flags);
// As a computer that is not a Mac shows it: Ctrl+Shift+P.
std::string LinuxCombo(int64_t code, int64_t flags);
// The canonical key names in table order (81).
std::vector<std::string> KeyNames();
std::vector<std::string> ModifierNames();
// The word a person reads for a control kind ("XY pad"); empty for others.
std::string ControlWord(std::string_view t);

}  // namespace quillmere::deck

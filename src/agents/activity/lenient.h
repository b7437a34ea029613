#pragma once
// Lenient reading of agents' JSON: a value of an unexpected type leaves that
// field empty and the rest is used; JSON null counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quillmere::activity {

// The parsed text, or nothing when it is not JSON. Invalid UTF-8 is read as
// U+FFFD rather than losing the whole value.
std::optional<base::Json> DecodeLenient(std::string_view text);

// The member, or nullptr when obj is no object or the member is absent or null.
const base::Json* Field(const base::Json& obj, std::string_view key);
// The member's text; "" when it is absent or not a text.
std::string Text(const base::Json& obj, std::string_view key);
// The member's text when it is present as a text.
std::optional<std::string> OptText(const base::Json& obj, std::string_view key);
// A JSON number as a whole number: integers as they are, decimals cut toward
// zero; anything else 0.
int64_t Number(const base::Json* v);
// A JSON number that is written as an integer.
std::optional<int64_t> Integer(const base::Json* v);

}  // namespace quillmere::activity

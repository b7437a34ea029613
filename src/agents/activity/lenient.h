#pragma once
// Lenient reading of agents' JSON: a value of an unexpected type leaves that
// field empty and the rest is used (the member readers of core/base/json_members.h).

#include <optional>
#include <string_view>

#include "core/base/json_members.h"

namespace quillmere::agents::activity {

// The parsed text, or nothing when it is not JSON. Invalid UTF-8 is read as
// U+FFFD rather than losing the whole value.
std::optional<base::Json> DecodeLenient(std::string_view text);

}  // namespace quillmere::agents::activity

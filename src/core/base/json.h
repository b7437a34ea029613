#pragma once
// The one JSON writer of the system, and a reader that reports failures as values.
//
// Values are ordered_json, so objects keep the order their keys were put in.
// The writer's styles give the byte-exact texts the system's peers and files
// expect, which the library's own dump() does not produce.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace quillmere::base {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  bool sort_keys = false;      // keys in byte order at every level, else as put in
  bool escape_html = true;     // <, > and & as \u003c, \u003e and \u0026
  bool escape_slash = false;   // "/" as "\/"
  std::string_view indent{};   // one level of indentation; empty writes compactly
  bool final_newline = false;  // a line feed after the value
};

// Compact, keys as put in, HTML escaped: what peers' standard decoders expect.
inline constexpr JsonStyle kJsonStandard{};
// The standard text with keys sorted (records whose fields are a map).
inline constexpr JsonStyle kJsonSorted{.sort_keys = true};
// Records for phones: keys as put in, no HTML escaping.
inline constexpr JsonStyle kJsonPhone{.escape_html = false};
// Persistent files: indented with one space.
inline constexpr JsonStyle kJsonFile{.indent = " "};

// U+2028 and U+2029 are always escaped, invalid UTF-8 is written as \ufffd,
// and numbers take their shortest form (8 is "8", 0.5 is "0.5", 1e21 is "1e+21").
std::string WriteJson(const Json& value, const JsonStyle& style = kJsonStandard);
// The text of a JSON string value, quotes included.
std::string JsonString(std::string_view text, const JsonStyle& style = kJsonStandard);

// The deepest nesting of arrays and objects the system reads. The values made
// of JSON are copied, written and freed by recursion, so deeper text (which
// no record or file of the system holds) is refused before a value is made of
// it, however it arrives: thousands of levels would exhaust a thread's stack.
inline constexpr int kJsonMostDepth = 512;

// The failure of a text nested deeper than kJsonMostDepth.
const Error& ErrJsonTooDeep();

// The value of text; text nested deeper than kJsonMostDepth fails with
// ErrJsonTooDeep, other text that is not one JSON value with "invalid JSON: ...".
Result<Json> ParseJson(std::string_view text);

// Whether ParseJson refuses text for its depth: text that is JSON at least up
// to where its nesting passes kJsonMostDepth. Bytes that are no JSON at all
// give false, so a binary payload is never taken for deep JSON.
bool JsonTooDeep(std::string_view text);

}  // namespace quillmere::base

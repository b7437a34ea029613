#pragma once
// JSON read with what the usual reader forgets: each object's members in
// document order (duplicates kept) and each number's text as written, so a
// tool's arguments can be judged and handed on exactly as the client sent them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace quillmere::mcp::internal {

struct Node {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;    // a string's value, or a number as written
  bool whole = false;  // a number that fits a 64-bit integer
  int64_t integer = 0;
  double real = 0;
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> items;

  const Node* Member(std::string_view name) const;
};

// Nesting past this is refused before anything walks it.
inline constexpr int kMaxDepth = 64;

// Reads one JSON value; with `rest_ignored` whatever follows it is not read.
// Failures: "nested too deeply", or the reader's own message.
base::Result<Node> ParseRaw(std::string_view text, bool rest_ignored);
// The value as the system's JSON type (numbers as their values).
base::Json Plain(const Node& node);
// The value as compact JSON text with every number as it was written.
std::string WriteRaw(const Node& node);

}  // namespace quillmere::mcp::internal

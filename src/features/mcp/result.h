#pragma once
// A tool's answer, as every transport carries it: text items for the person
// behind the assistant, the structured value beside them, and whether the
// tool refused.

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace quillmere::mcp {

struct Result {
  std::vector<std::string> content;  // each a {"type": "text"} item
  std::optional<base::Json> structured;
  bool is_error = false;

  // The first text item's text; empty when there is none.
  std::string Words() const;
  // {"content": [...], "structuredContent" when present, "isError" when true}.
  base::Json ToJson() const;
  // The answer read back from ToJson's form; text items only.
  static base::Result<Result> FromJson(const base::Json& value);
};

// A success: the text, a blank line and the structured value as compact,
// HTML-safe JSON, with the value itself as the structured content.
Result OK(const std::string& text, const base::Json& structured);
// A refusal: one sentence with the error flag set.
Result Fail(const std::string& text);

}  // namespace quillmere::mcp

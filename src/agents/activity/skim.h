#pragma once
// Walks a JSON line in place, without building a document or copying, to pick
// out the few top-level fields that decide what a transcript line is, and the
// tool results of a user message. Positions are byte offsets into the buffer;
// a walk answers the position just after what it walked, or -1 when the text
// is not what it expected there.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::agents::activity {

using Pos = std::ptrdiff_t;

// Nesting deeper than this fails to skim instead of exhausting the stack.
inline constexpr int kMaxSkimDepth = 256;

struct SkimmedLine {
  std::string type;
  std::string timestamp;
  std::string_view message;  // the raw bytes of the "message" value
  bool is_meta = false;
  bool tool_use_result = false;
  bool ok = false;  // the walk reached the object's closing brace; else nothing is reliable
};

struct ToolResult {
  std::string id;
  bool failed = false;
};

struct SkimmedUser {
  std::vector<ToolResult> results;
  bool has_text = false;
};

SkimmedLine SkimLine(std::string_view line);
// The tool results of a user message and whether it holds text; what was
// gathered before any malformed part is kept.
SkimmedUser SkimUser(std::string_view message);

namespace skim {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline Pos SkipSpace(std::string_view buf, Pos pos) {
  while (pos >= 0 && static_cast<size_t>(pos) < buf.size() && IsSpace(buf[static_cast<size_t>(pos)])) ++pos;
  return pos;
}

inline bool At(std::string_view buf, Pos pos, char c) {
  return pos >= 0 && static_cast<size_t>(pos) < buf.size() && buf[static_cast<size_t>(pos)] == c;
}

Pos SkipString(std::string_view buf, Pos pos);
Pos SkipValue(std::string_view buf, Pos pos, int depth = 0);
// The string at pos (decoded only when it holds an escape; "" for a value that
// is no string or does not decode) and the position after the value.
std::pair<std::string, Pos> StringAt(std::string_view buf, Pos pos, int depth = 0);

// Walks the object at pos: visit(key, value position) answers the position
// after the value, or a negative number to stop.
template <class Visit>
Pos EachKey(std::string_view buf, Pos pos, Visit&& visit) {
  if (!At(buf, pos, '{')) return -1;
  pos = SkipSpace(buf, pos + 1);
  if (At(buf, pos, '}')) return pos + 1;
  for (;;) {
    const Pos keyEnd = SkipString(buf, pos);
    if (keyEnd < 0) return -1;
    const std::string_view key = buf.substr(static_cast<size_t>(pos) + 1, static_cast<size_t>(keyEnd - pos - 2));
    pos = SkipSpace(buf, keyEnd);
    if (!At(buf, pos, ':')) return -1;
    pos = SkipSpace(buf, pos + 1);
    pos = visit(key, pos);
    if (pos < 0) return -1;
    pos = SkipSpace(buf, pos);
    if (At(buf, pos, ',')) {
      pos = SkipSpace(buf, pos + 1);
      continue;
    }
    if (At(buf, pos, '}')) return pos + 1;
    return -1;
  }
}

// Walks the array whose "[" is at pos: visit(item position) answers as above.
template <class Visit>
Pos EachItem(std::string_view buf, Pos pos, Visit&& visit) {
  if (pos < 0 || static_cast<size_t>(pos) >= buf.size()) return -1;
  pos = SkipSpace(buf, pos + 1);
  if (At(buf, pos, ']')) return pos + 1;
  for (;;) {
    if (static_cast<size_t>(pos) >= buf.size()) return -1;
    pos = visit(pos);
    if (pos < 0) return -1;
    pos = SkipSpace(buf, pos);
    if (At(buf, pos, ',')) {
      pos = SkipSpace(buf, pos + 1);
      continue;
    }
    if (At(buf, pos, ']')) return pos + 1;
    return -1;
  }
}

}  // namespace skim
}  // namespace quillmere::agents::activity

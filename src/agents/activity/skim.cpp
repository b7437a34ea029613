#include "agents/activity/skim.h"

#include "core/base/utf8.h"

namespace quillmere::agents::activity {

namespace skim {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

long Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = HexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The JSON string rules: escapes decoded, control characters refused,
// invalid UTF-8 and lone surrogates as U+FFFD.
bool Unquote(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      const auto [r, n] = base::DecodeRune(s.substr(i));
      if (r < 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        long r = Hex4(s, i);
        if (r < 0) return false;
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate wants a low one right after it.
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            const long lo = Hex4(s, i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              r = 0xFFFD;
            }
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        out += base::EncodeRune(static_cast<char32_t>(r));
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

Pos SkipString(std::string_view buf, Pos pos) {
  if (!At(buf, pos, '"')) return -1;
  size_t from = static_cast<size_t>(pos) + 1;
  for (;;) {
    const size_t q = buf.find('"', from);
    if (q == std::string_view::npos) return -1;
    size_t slashes = 0;
    while (q - slashes > static_cast<size_t>(pos) + 1 && buf[q - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return static_cast<Pos>(q) + 1;
    from = q + 1;
  }
}

Pos SkipValue(std::string_view buf, Pos pos, int depth) {
  if (pos < 0 || static_cast<size_t>(pos) >= buf.size()) return -1;
  switch (buf[static_cast<size_t>(pos)]) {
    case '"':
      return SkipString(buf, pos);
    case '[':
      if (depth >= kMaxSkimDepth) return -1;
      return EachItem(buf, pos, [&](Pos p) { return SkipValue(buf, p, depth + 1); });
    case '{':
      if (depth >= kMaxSkimDepth) return -1;
      return EachKey(buf, pos, [&](std::string_view, Pos p) { return SkipValue(buf, p, depth + 1); });
    default:
      break;
  }
  for (size_t i = static_cast<size_t>(pos); i < buf.size(); ++i) {
    const char c = buf[i];
    if (IsSpace(c) || c == ',' || c == ']' || c == '}') return static_cast<Pos>(i);
  }
  return static_cast<Pos>(buf.size());
}

std::pair<std::string, Pos> StringAt(std::string_view buf, Pos pos, int depth) {
  if (!At(buf, pos, '"')) return {std::string(), SkipValue(buf, pos, depth)};
  const Pos end = SkipString(buf, pos);
  if (end < 0) return {std::string(), -1};
  const std::string_view raw = buf.substr(static_cast<size_t>(pos) + 1, static_cast<size_t>(end - pos - 2));
  if (raw.find('\\') == std::string_view::npos) return {std::string(raw), end};
  std::string out;
  if (!Unquote(raw, out)) out.clear();
  return {std::move(out), end};
}

}  // namespace skim

using namespace skim;

namespace {

bool StartsTrue(std::string_view buf, Pos pos) {
  return pos >= 0 && buf.substr(static_cast<size_t>(pos)).starts_with("true");
}

// The raw bytes of a string value, without its quotes; empty for other values.
std::string_view RawString(std::string_view buf, Pos pos, Pos end) {
  if (!At(buf, pos, '"') || end < pos + 2) return {};
  return buf.substr(static_cast<size_t>(pos) + 1, static_cast<size_t>(end - pos - 2));
}

}  // namespace

SkimmedLine SkimLine(std::string_view line) {
  SkimmedLine out;
  const Pos start = SkipSpace(line, 0);
  const Pos end = EachKey(line, start, [&](std::string_view key, Pos v) -> Pos {
    if (key == "type") {
      auto [s, next] = StringAt(line, v, 1);
      out.type = std::move(s);
      return next;
    }
    if (key == "timestamp") {
      auto [s, next] = StringAt(line, v, 1);
      out.timestamp = std::move(s);
      return next;
    }
    if (key == "message") {
      const Pos next = SkipValue(line, v, 1);
      out.message = next < 0 ? std::string_view() : line.substr(static_cast<size_t>(v), static_cast<size_t>(next - v));
      return next;
    }
    if (key == "isMeta") {
      out.is_meta = StartsTrue(line, v);
      return SkipValue(line, v, 1);
    }
    if (key == "toolUseResult") {
      out.tool_use_result = true;
      return SkipValue(line, v, 1);
    }
    return SkipValue(line, v, 1);
  });
  out.ok = end >= 0;
  return out;
}

SkimmedUser SkimUser(std::string_view message) {
  SkimmedUser out;
  const Pos start = SkipSpace(message, 0);
  EachKey(message, start, [&](std::string_view key, Pos v) -> Pos {
    if (key != "content") return SkipValue(message, v, 1);
    if (At(message, v, '"')) {
      const Pos end = SkipString(message, v);
      if (end >= 0) out.has_text = !RawString(message, v, end).empty();
      return end;
    }
    if (!At(message, v, '[')) return SkipValue(message, v, 1);
    return EachItem(message, v, [&](Pos item) -> Pos {
      bool isResult = false;
      ToolResult result;
      const Pos end = EachKey(message, item, [&](std::string_view k, Pos iv) -> Pos {
        if (k == "text" && At(message, iv, '"')) {
          const Pos e = SkipString(message, iv);
          if (e >= 0 && !RawString(message, iv, e).empty()) out.has_text = true;
          return e;
        }
        if (k == "type") {
          auto [s, e] = StringAt(message, iv, 3);
          isResult = s == "tool_result";
          return e;
        }
        if (k == "is_error") {
          result.failed = StartsTrue(message, iv);
          return SkipValue(message, iv, 3);
        }
        if (k == "tool_use_id") {
          auto [s, e] = StringAt(message, iv, 3);
          result.id = std::move(s);
          return e;
        }
        return SkipValue(message, iv, 3);
      });
      if (end >= 0 && isResult) out.results.push_back(std::move(result));
      return end;
    });
  });
  return out;
}

}  // namespace quillmere::agents::activity

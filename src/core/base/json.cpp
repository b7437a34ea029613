/*
 * Writes a Json value as text in one recursive walk, and reads text into a value behind a depth
 * check. WriteJson starts Append at depth 0; Append calls itself for items and members, and hands
 * strings to AppendString and decimals to AppendFloat, which all add to the same string. ParseJson
 * first asks JsonTooDeep, which counts brackets and runs DepthWalk only when that count passes the
 * limit. The check has to come before the library's parse, so that no value is made of text that
 * is too deep.
 */
#include "core/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/base/format.h"
#include "core/base/utf8.h"

namespace quillmere::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need no escape are not copied one by one: start marks where the pending run begins,
// and flush appends it just before an escape and at the end. After each escape, start must move
// past the bytes it replaced, or they would be written as well.
void AppendString(std::string& out, std::string_view s, const JsonStyle& style) {
  out += '"';
  size_t start = 0;  // start of the run of bytes copied as they are
  auto flush = [&](size_t upto) { out.append(s.substr(start, upto - start)); };
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const char* esc = nullptr;
      // The last element stays 0, so once the two hex digits are filled in, u can be appended as a
      // C string.
      char u[7] = {'\\', 'u', '0', '0', 0, 0, 0};
      switch (b) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        case '/':
          if (style.escape_slash) esc = "\\/";
          break;
        case '<': case '>': case '&':
          if (!style.escape_html) break;
          [[fallthrough]];
        default:
          // Ordinary characters land in default too, so the test is needed here. With escape_html
          // off, the three HTML characters have already left the switch and stay as they are.
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            u[4] = kHex[b >> 4];
            u[5] = kHex[b & 15];
            esc = u;
          }
      }
      if (esc != nullptr) {
        flush(i);
        out += esc;
        start = i + 1;
      }
      ++i;
      continue;
    }
    const auto [r, width] = DecodeRune(s.substr(i));
    if (r < 0 || r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r < 0 ? "\\ufffd" : r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + width;
    }
    i += width;
  }
  flush(s.size());
  out += '"';
}

// JSON has no infinity or NaN, so both become null. Other values take the shortest digits that
// read back as the same double, which fit well within buf in either notation.
void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(f);
  // Zero is kept out of the exponent branch, where it would come out as "0e+00". 1e20 is written
  // as 21 digits, 1e21 as "1e+21".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr - buf);
    // "1e-07" is written "1e-7".
    const size_t n = s.size();
    // to_chars writes at least two exponent digits. In "1e-07" the '0' at n - 2 is dropped;
    // "1e-10" has a '1' there and "1e-100" has its 'e' further left, so both stay. Positive
    // exponents start at 21 here and have no padding.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, r.ptr - buf);
}

void Newline(std::string& out, const JsonStyle& style, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out += style.indent;
}

// Uses one stack frame per level of nesting, which ParseJson's limit bounds for the values it
// returns. depth is the level of v itself, so items are indented at depth + 1 and the closing
// bracket at depth.
void Append(std::string& out, const Json& v, const JsonStyle& style, int depth) {
  const bool pretty = !style.indent.empty();
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>(), style);
      return;
    case Json::value_t::binary:
      // JSON has no form for raw bytes, so the content is dropped and null stands in its place.
      out += "null";
      return;
    case Json::value_t::array: {
      // Returning early keeps an empty array as "[]" in indented styles too, with no line feed
      // between the brackets.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) Newline(out, style, depth + 1);
        Append(out, item, style, depth + 1);
      }
      if (pretty) Newline(out, style, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      // Holds pointers into v, which does not change during the walk, so sorting moves neither
      // keys nor values.
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      if (style.sort_keys) {
        // std::string compares bytes as unsigned, so "Z" sorts before "a" and ASCII before any
        // other UTF-8 text.
        std::stable_sort(items.begin(), items.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : items) {
        if (!first) out += ',';
        first = false;
        if (pretty) Newline(out, style, depth + 1);
        AppendString(out, *key, style);
        out += pretty ? ": " : ":";
        Append(out, *value, style, depth + 1);
      }
      if (pretty) Newline(out, style, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string WriteJson(const Json& value, const JsonStyle& style) {
  std::string out;
  Append(out, value, style, 0);
  if (style.final_newline) out += '\n';
  return out;
}

std::string JsonString(std::string_view text, const JsonStyle& style) {
  std::string out;
  AppendString(out, text, style);
  return out;
}

namespace {

// An upper bound of the nesting a parser reaches in text: brackets are
// counted outside strings, so for the part of the text that is valid JSON
// the count is the parser's own depth, and past it the count only grows.
// Stops once the count passes most.
bool NestingPasses(std::string_view text, int most) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // Exactly most open brackets still pass; with 512 it is the 513th that returns true.
        if (++depth > most) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

// Reads text with the library's event reader, which keeps its own stack
// rather than recursing, and stops as soon as the nesting passes the limit.
struct DepthWalk : nlohmann::json_sax<Json> {
  int depth = 0;
  // Tells a stop for depth from a stop for bad syntax, since sax_parse returns false for both.
  bool too_deep = false;
  bool Open() {
    // Returning false from an event makes sax_parse stop there, so the rest of a very deep text is
    // not read.
    if (++depth <= kJsonMostDepth) return true;
    too_deep = true;
    return false;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return --depth, true; }
  // Ends the walk with too_deep still false, so text that breaks before the limit counts as
  // invalid, not as deep.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

const Error& ErrJsonTooDeep() {
  // Made once, at the first call, and not freed, so the reference stays good even while other
  // statics are destroyed at exit.
  static const Error& e = *new Error(Error::Sentinel(Sprintf("invalid JSON: nested deeper than %d levels", kJsonMostDepth)));
  return e;
}

bool JsonTooDeep(std::string_view text) {
  // Only an array or an object nests, so bytes that open otherwise (a
  // binary payload, most often) are not looked through. The cheap count
  // clears every text of ordinary depth; only text it cannot clear is read
  // for whether the deep part is JSON.
  const size_t first = text.find_first_not_of(" \t\r\n");
  // Empty or blank text is not deep either; ParseJson then gets its failure from the library's
  // parse.
  if (first == std::string_view::npos || (text[first] != '[' && text[first] != '{')) return false;
  if (!NestingPasses(text.substr(first), kJsonMostDepth)) return false;
  DepthWalk walk;
  (void)Json::sax_parse(text.begin(), text.end(), &walk);
  return walk.too_deep;
}

Result<Json> ParseJson(std::string_view text) {
  if (JsonTooDeep(text)) return Fail(ErrJsonTooDeep());
  try {
    // Throws on bad syntax and also on anything but white space after the value; the handler below
    // turns that into a Fail result.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // The library's text reads "[json.exception.parse_error.101] parse error at ...".
    std::string what = e.what();
    if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    return Fail("invalid JSON: " + what);
  }
}

}  // namespace quillmere::base

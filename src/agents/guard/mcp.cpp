// MCP tool words: an MCP tool is judged by the words of its name, since the
// guard cannot know what it does with its arguments.
#include <array>
#include <set>

#include "agents/guard/rules.h"
#include "agents/guard/text.h"
#include "core/base/json.h"
#include "core/base/json_members.h"

namespace quillmere::agents::guard {

// An object whose "read", "joins" and "change" members list words, as LoadWords takes them.
extern const std::string_view kWordsJson;

namespace {

struct WordSets {
  std::set<std::string, std::less<>> read, joins, change;
};

WordSets LoadWords(std::string_view file) {
  // Text that fails to parse leaves the sets empty. With no read words Mcp lets no tool through,
  // so a broken list makes it stricter.
  WordSets w;
  auto parsed = base::ParseJson(file);
  if (!parsed || !parsed->is_object()) return w;
  auto take = [&](const char* key, std::set<std::string, std::less<>>& into) {
    for (auto& v : base::MemberTexts(*parsed, key)) into.insert(std::move(v));
  };
  take("read", w.read);
  take("joins", w.joins);
  take("change", w.change);
  return w;
}

const WordSets& Sets() {
  // Loaded on the first call and shared from then on.
  static const WordSets w = LoadWords(kWordsJson);
  return w;
}

// Empty pieces are kept, and sep must not be empty, or start would never advance.
std::vector<std::string> SplitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

}  // namespace

// Splits at separators, numbers and changes of case, then lowers the words: "getHTTPResponse2"
// gives get, http, response.
std::vector<std::string> NameWords(std::string_view name) {
  std::u32string r = Runes(name);
  std::vector<std::string> out;
  std::u32string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(LowerUnicode(Utf8(cur)));
    cur.clear();
  };
  for (size_t i = 0; i < r.size(); ++i) {
    char32_t c = r[i];
    if (c == '_' || c == '-' || c == '.' || IsNumberRune(c)) {
      flush();
      continue;
    }
    if (!cur.empty()) {
      char32_t last = cur.back();
      // The second test ends a run of capitals one letter early, so the R of "HTTPResponse" starts
      // the new word.
      if ((IsLowerRune(last) && IsUpperRune(c)) ||
          (IsUpperRune(last) && IsUpperRune(c) && i + 1 < r.size() && IsLowerRune(r[i + 1])))
        flush();
    }
    cur.push_back(c);
  }
  flush();
  return out;
}

// Returns true without a finding just for a name that reads as pure reading; otherwise adds one
// and returns false.
bool Rules::Mcp(std::string_view name) {
  std::vector<std::string> parts = SplitOn(name, "__");
  if (parts.size() < 3) {
    Add("unlisted", std::string(name));
    return false;
  }
  const std::string& server = parts[1];
  // The tool's own name may contain the separator: "mcp__srv__a__b" gives server srv and tool
  // a__b.
  std::string tool = Join(std::vector<std::string>(parts.begin() + 2, parts.end()), "__");
  bool plain = true;
  for (unsigned char c : tool)
    if (!(IsAsciiAlnum(c) || c == '_' || c == '-')) plain = false;
  std::vector<std::string> words = NameWords(tool);
  const WordSets& sets = Sets();
  // The first word must be a read word and no later one may be in joins or change. Characters
  // outside ASCII letters, digits, _ and - rule this out.
  bool reading = plain && !words.empty() && sets.read.count(words[0]);
  for (size_t i = 1; reading && i < words.size(); ++i)
    if (sets.joins.count(words[i]) || sets.change.count(words[i])) reading = false;
  if (reading) return true;
  static constexpr std::array<std::string_view, 7> kRisky = {"delete", "remove", "drop", "destroy",
                                                             "purge",  "publish", "deploy"};
  std::string lower = LowerUnicode(tool);
  std::string risk = "unlisted";
  // Matches anywhere in the name, not by word, and affects the kind of finding, not the result.
  for (auto w : kRisky)
    if (Contains(lower, w)) risk = "tool";
  Add(risk, server + ": " + tool);
  return false;
}

}  // namespace quillmere::agents::guard

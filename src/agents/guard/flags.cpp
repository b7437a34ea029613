// Option specs: parses the embedded option file and walks a command's words
// against one program's spec.
#include "agents/guard/flags.h"

#include <unordered_map>

#include <re2/re2.h>

#include "agents/guard/options.h"
#include "agents/guard/rules.h"
#include "agents/guard/text.h"
#include "core/base/json.h"

namespace quillmere::agents::guard {

extern const std::string_view kFlagsJson;

namespace {

bool NegativeNumber(std::string_view v) {
  static const RE2 kPattern(R"(^-[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?[cwbkKMGTPsmhd]?$)");
  return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), kPattern);
}

std::vector<std::string> Tokens(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool CheckValue(ParsedFlags& p, const std::string& name, FlagKind kind, const Word& value) {
  const std::string& v = value.text;
  if (kind != kKindDash && StartsWith(v, "-") && v != "-" && !NegativeNumber(v)) return false;
  p.values[name].push_back(value);
  switch (kind) {
    case kKindRead: p.reads.push_back(value); break;
    case kKindWrite: p.writes.push_back(value); break;
    case kKindCode: p.code.push_back(value); break;
    case kKindWord: return PlainWord(v);
    case kKindWordOrCode:
      if (!PlainWord(v)) p.code.push_back(value);
      break;
    case kKindInline:
      if (v.find('=') == std::string::npos) {
        p.code.push_back(value);
      } else if (!InlineSetting(v)) {
        return false;
      }
      break;
    case kKindTemp: p.temps.push_back(value); break;
    case kKindLoad: p.loads.push_back(value); break;
    case kKindProperty: p.properties.push_back(value); break;
    case kKindToolFlags: p.tool_flags.push_back(value); break;
    case kKindOutputs:
      for (const std::string& out : OutputPaths(v)) {
        Word w = Word::Plain(out);
        w.dynamic = value.dynamic;
        p.writes.push_back(std::move(w));
      }
      break;
    default: break;
  }
  return true;
}

bool BooleanWord(std::string_view t) {
  std::string l = LowerAscii(t);
  return l == "true" || l == "false" || l == "yes" || l == "no" || l == "on" || l == "off" || l == "0" || l == "1";
}

}  // namespace

FlagSpec ParseSpec(std::string_view text) {
  FlagSpec s;
  std::vector<std::string> tokens = Tokens(text);
  for (const std::string& t : tokens)
    if (t == "word:") s.word = true;
  for (const std::string& t : tokens) {
    if (t == "-#") {
      s.digits = true;
    } else if (t == "bool:") {
      s.boolean = true;
    } else if (t == "stop:") {
      s.stop = true;
    } else if (t == "word:") {
    } else if (t == "*") {
      s.any = true;
    } else if (StartsWith(t, "end=")) {
      s.ends.insert(t.substr(4));
    } else {
      size_t eq = t.find('=');
      std::string name = t.substr(0, eq);
      FlagKind kind = kKindFlag;
      if (eq != std::string::npos) {
        std::string suffix = t.substr(eq + 1);
        if (suffix.empty()) kind = kKindValue;
        else if (suffix == "?") kind = kKindAttached;
        else if (suffix == "@") kind = kKindRead;
        else if (suffix == ">") kind = kKindWrite;
        else if (suffix == "!") kind = kKindCode;
        else if (suffix == "w") kind = kKindWord;
        else if (suffix == "2") kind = kKindTwo;
        else if (suffix == "2@") kind = kKindTwoRead;
        else if (suffix == "c") kind = kKindWordOrCode;
        else if (suffix == "i") kind = kKindInline;
        else if (suffix == "t") kind = kKindTemp;
        else if (suffix == "-") kind = kKindDash;
        else if (suffix == "x") kind = kKindLoad;
        else if (suffix == "p") kind = kKindProperty;
        else if (suffix == "f") kind = kKindToolFlags;
        else if (suffix == "o") kind = kKindOutputs;
        else continue;
      }
      if (!s.word && !StartsWith(name, "--")) {
        if (name.size() == 2 && name[0] == '-') s.short_flags[static_cast<unsigned char>(name[1])] = kind;
        continue;
      }
      size_t k = name.find_first_not_of('-');
      if (k == std::string::npos) continue;
      s.long_flags[name.substr(k)] = kind;
    }
  }
  return s;
}

std::map<std::string, FlagSpec> LoadFlags(std::string_view file) {
  std::map<std::string, FlagSpec> table;
  auto parsed = base::ParseJson(file);
  if (!parsed || !parsed->is_object()) return table;
  auto it = parsed->find("programs");
  if (it == parsed->end() || !it->is_object()) return table;
  for (auto m = it->begin(); m != it->end(); ++m)
    if (m.value().is_string()) table[m.key()] = ParseSpec(m.value().get<std::string>());
  return table;
}

const std::map<std::string, FlagSpec>& FlagSpecs() {
  static const std::map<std::string, FlagSpec> table = LoadFlags(kFlagsJson);
  return table;
}

bool HasSpec(const std::string& key) { return FlagSpecs().count(key) > 0; }

bool Seen(const ParsedFlags& p, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (p.seen.count(n)) return true;
  return false;
}

ParsedFlags ParseFlags(const std::string& key, const std::vector<Word>& words, std::optional<bool> stop) {
  static const FlagSpec kEmpty;
  static const std::unordered_map<std::string_view, const FlagSpec*> kIndex = [] {
    std::unordered_map<std::string_view, const FlagSpec*> index;
    for (const auto& [name, spec] : FlagSpecs()) index.emplace(name, &spec);
    return index;
  }();
  auto it = kIndex.find(key);
  return ParseFlagsWith(it == kIndex.end() ? kEmpty : *it->second, words, stop);
}

ParsedFlags ParseFlagsWith(const FlagSpec& spec, const std::vector<Word>& words, std::optional<bool> stop) {
  bool stop_mode = stop ? *stop : spec.stop;
  ParsedFlags p;
  p.rest_at = words.size();
  bool dashdash = false;
  size_t n = words.size();
  auto bad = [&](const Word& w) {
    p.bad = w.text;
    return p;
  };
  for (size_t i = 0; i < n; ++i) {
    const Word& w = words[i];
    const std::string& t = w.text;
    if (dashdash || !StartsWith(t, "-") || t == "-") {
      if (stop_mode && !dashdash) {
        p.rest.assign(words.begin() + static_cast<long>(i), words.end());
        p.rest_at = i;
        return p;
      }
      p.operands.push_back(w);
      continue;
    }
    if (spec.ends.count(t)) {
      p.rest.assign(words.begin() + static_cast<long>(i) + 1, words.end());
      p.rest_at = i + 1;
      return p;
    }
    if (t == "--") {
      dashdash = true;
      continue;
    }
    if (spec.any) continue;
    if (spec.digits && t.size() >= 2 && t.find_first_not_of("0123456789", 1) == std::string::npos) continue;
    if (spec.word || StartsWith(t, "--")) {
      size_t first = t.find_first_not_of('-');
      if (first == std::string::npos) return bad(w);
      std::string name = t.substr(first);
      if (spec.word) {
        size_t colon = name.find(':');
        if (colon != std::string::npos && colon > 0 && name.find('=') == std::string::npos &&
            spec.long_flags.count(name.substr(0, colon)) && !spec.long_flags.count(name))
          name[colon] = '=';
      }
      size_t eq = name.find('=');
      std::optional<std::string> attached;
      if (eq != std::string::npos) attached = name.substr(eq + 1);
      std::string nm = name.substr(0, eq);
      auto k = spec.long_flags.find(nm);
      if (k == spec.long_flags.end()) return bad(w);
      p.seen.insert(nm);
      FlagKind kind = k->second;
      if (kind == kKindFlag) {
        if (attached) return bad(w);
        if (spec.boolean && i + 1 < n && BooleanWord(words[i + 1].text)) return bad(w);
      } else if (kind == kKindAttached) {
        if (attached && !CheckValue(p, nm, kind, Attached(w, *attached))) return bad(w);
      } else if (kind == kKindTwo || kind == kKindTwoRead) {
        if (attached || i + 2 >= n) return bad(w);
        if (!CheckValue(p, nm, kKindValue, words[i + 1]) ||
            !CheckValue(p, nm, kind == kKindTwo ? kKindValue : kKindRead, words[i + 2]))
          return bad(w);
        i += 2;
      } else if (attached) {
        if (!CheckValue(p, nm, kind, Attached(w, *attached))) return bad(w);
      } else {
        if (i + 1 >= n || !CheckValue(p, nm, kind, words[i + 1])) return bad(w);
        ++i;
      }
      continue;
    }
    // Short flags, possibly clustered.
    std::u32string chars = Runes(std::string_view(t).substr(1));
    for (size_t j = 0; j < chars.size(); ++j) {
      auto k = spec.short_flags.find(chars[j]);
      if (k == spec.short_flags.end()) return bad(w);
      std::string nm = Utf8(std::u32string_view(&chars[j], 1));
      p.seen.insert(nm);
      FlagKind kind = k->second;
      if (kind == kKindFlag) continue;
      if (kind == kKindTwo || kind == kKindTwoRead) return bad(w);
      std::string rest = Utf8(std::u32string_view(chars).substr(j + 1));
      if (kind == kKindAttached) {
        if (!rest.empty() && !CheckValue(p, nm, kind, Attached(w, rest))) return bad(w);
        break;
      }
      if (!rest.empty()) {
        if (!CheckValue(p, nm, kind, Attached(w, rest))) return bad(w);
      } else {
        if (i + 1 >= n || !CheckValue(p, nm, kind, words[i + 1])) return bad(w);
        ++i;
      }
      break;
    }
  }
  return p;
}

bool PlainWord(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!(IsAsciiAlnum(c) || c == '.' || c == '_' || c == '-' || c == ':' || c == ',' || c == '+')) return false;
  return true;
}

namespace {
std::string SettingName(std::string_view text) {
  size_t eq = text.find('=');
  std::string_view name = text.substr(0, eq);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return LowerAscii(name);
}
}  // namespace

bool InlineSetting(std::string_view text) {
  static const std::set<std::string, std::less<>> kNames = {
      "line-length", "indent-width", "target-version", "preview", "fix", "unsafe-fixes", "show-fixes",
      "output-format", "respect-gitignore", "force-exclude", "select", "ignore", "extend-select", "extend-ignore",
      "fixable", "unfixable", "lint.select", "lint.ignore", "lint.extend-select", "lint.extend-ignore",
      "lint.fixable", "lint.unfixable", "lint.preview", "format.quote-style", "format.indent-style",
      "format.line-ending", "format.skip-magic-trailing-comma", "format.docstring-code-format", "format.preview",
      "lint.pydocstyle.convention"};
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  if (!kNames.count(SettingName(text))) return false;
  if (text.substr(eq + 1).find_first_of("/\\~") != std::string_view::npos) return false;
  for (char32_t r : Runes(text))
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029) return false;
  return true;
}

std::vector<std::string> OutputPaths(std::string_view value) {
  std::vector<std::string> out;
  for (const std::string& part : Split(value, ',')) {
    size_t at = part.find_first_of(":=");
    if (at != std::string::npos && at + 1 < part.size()) out.push_back(part.substr(at + 1));
  }
  return out;
}

std::string_view ToolFlagsOf(std::string_view value) {
  // -ldflags=PATTERN=FLAGS: the pattern holds no blank and no leading dash.
  size_t eq = value.find('=');
  if (eq == std::string_view::npos || StartsWith(value, "-")) return value;
  std::string_view head = value.substr(0, eq);
  if (head.find_first_of(" \t") != std::string_view::npos) return value;
  return value.substr(eq + 1);
}

bool InlineFix(std::string_view text) {
  if (text.find('=') == std::string_view::npos) return false;
  std::string n = SettingName(text);
  return n == "fix" || n == "unsafe-fixes";
}

MaybeFinding Rules::Property(const Word& prop) {
  const std::string& t = prop.text;
  size_t eq = t.find('=');
  std::string name = LowerAscii(t.substr(0, eq));
  std::string value = eq == std::string::npos ? "" : t.substr(eq + 1);
  // Settings that choose the JVM, its arguments, or the home folder whose
  // start-up scripts the build reads.
  static constexpr std::string_view kCode[] = {"jvmargs", "jvm.args", "jvmoptions", "jvm.options", "java.home",
                                               "java.installations", "user.home", "javaagent"};
  bool hit = false;
  for (std::string_view k : kCode) hit |= Contains(name, k);
  if (!hit) return std::nullopt;
  std::string what = t.substr(0, eq);
  std::string path;
  for (std::string_view marker : {"-javaagent:", "-agentpath:", "-agentlib:"}) {
    size_t at = value.find(marker);
    if (at == std::string::npos) continue;
    path = value.substr(at + marker.size());
    path = path.substr(0, path.find_first_of("= \t"));
    break;
  }
  if (path.empty() && !value.empty() && !StartsWith(value, "-")) path = value.substr(0, value.find_first_of(",: \t"));
  if (!path.empty() && !prop.dynamic) {
    if (auto r = Resolve(path)) what = Display(*r);
  }
  return Finding{"code", what, ""};
}

std::pair<MaybeFinding, ParsedFlags> Rules::Gate(const std::string& key, const Words& words, const Finding& fallback,
                                                 std::optional<bool> stop) {
  ParsedFlags p = ParseFlags(key, words, stop);
  if (!p.bad.empty()) return {fallback, std::move(p)};
  if (auto f = Paths(p.reads, true, false)) return {f, std::move(p)};
  if (auto f = Paths(p.writes, false, false)) return {f, std::move(p)};
  // What these write is text of the caller's choice, not a build's output.
  if (key == "sort" || key == "cp" || key == "mv" || StartsWith(key, "git "))
    for (const Word& w : p.writes) Wrote(w);
  for (const Word& c : p.code)
    if (c.text == "-" || !PlainProgram(c.text) || !InProject(c)) return {fallback, std::move(p)};
  // A program or module named by a plain word is one installed for the
  // project; any other must be the project's own.
  for (const Word& l : p.loads) {
    if (!l.dynamic && !l.tilde && PlainWord(l.text)) continue;
    if (l.text != "-" && PlainProgram(l.text) && InProject(l)) continue;
    std::optional<std::string> r;
    if (!l.dynamic && !l.tilde && l.text != "-") r = Resolve(l.text);
    return {Finding{"code", r ? Display(*r) : l.text, ""}, std::move(p)};
  }
  // Past a package pattern, flags for the compiler or linker are as open as
  // flags given bare: any option there may name a program to run.
  for (const Word& t : p.tool_flags)
    if (t.dynamic || ToolFlagsOf(t.text).find('-') != std::string_view::npos) return {fallback, std::move(p)};
  for (const Word& prop : p.properties) {
    if (auto f = Property(prop)) return {f, std::move(p)};
    std::string_view v(prop.text);
    size_t eq = v.find('=');
    v = eq == std::string_view::npos ? std::string_view() : v.substr(eq + 1);
    if (prop.dynamic || (!v.empty() && (StartsWith(v, "-") || !PlainWord(v)))) return {fallback, std::move(p)};
  }
  for (const Word& t : p.temps) {
    if (t.dynamic || t.glob || t.brace || !t.subs.empty()) return {fallback, std::move(p)};
    auto r = Resolve(t.text);
    if (!r || Location(*r) != 0) return {fallback, std::move(p)};
  }
  return {std::nullopt, std::move(p)};
}

}  // namespace quillmere::agents::guard

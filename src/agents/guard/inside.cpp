// Project path tests: whether a word literally names a path on safe ground
// (the project, a temporary folder, Claude Code's note folders), globs
// expanded against the real folders within a budget.
#include <map>
#include <set>

#include "agents/guard/rules.h"
#include "agents/guard/text.h"

namespace quillmere::agents::guard {
namespace {

constexpr long kGlobBudget = 5000;    // entries listed per expansion
constexpr size_t kStepBudget = 50000;  // entries listed by all expansions of one step

bool Wild(std::string_view part) { return part.find_first_of("*?[()") != std::string_view::npos; }

}  // namespace

bool GlobReachesUp(const Word& word, bool windows) {
  if (!word.glob) return false;
  // bash 5.1, and 5.2 with globskipdots off, lets a part with a literal
  // leading dot match "..": ".?", ".*", ".[.]".
  for (const std::string& p : Split(windows ? Replace(word.text, '\\', '/') : word.text, '/'))
    if (p.size() > 1 && p[0] == '.' && Wild(p) && GlobPart(std::string_view(p).substr(1), ".")) return true;
  return false;
}

bool GlobPart(std::string_view segment, std::string_view name) {
  for (unsigned char c : segment)
    if (c >= 0x80 || c == '[' || c == '\\' || c == '(' || c == ')') return true;
  std::string s = LowerAscii(segment);
  std::string n = LowerAscii(name);
  for (char& c : s)
    if (c == '?') c = '*';
  size_t si = 0, ni = 0, star = std::string::npos, mark = 0;
  while (ni < n.size()) {
    if (si < s.size() && s[si] == '*') {
      star = si++;
      mark = ni;
    } else if (si < s.size() && s[si] == n[ni]) {
      ++si;
      ++ni;
    } else if (star != std::string::npos) {
      si = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (si < s.size() && s[si] == '*') ++si;
  return si == s.size();
}

bool Rules::InsideProject(const std::string& path, bool write) const {
  signed char& known = FactsOf(path).inside[write ? 1 : 0];
  if (known >= 0) return known > 0;
  bool inside = false;
  if (IsSettings(path) || IsGuardPath(path)) {
  } else if (write && !ProtectedKind(path).empty()) {
  } else {
    int loc = Location(path);
    inside = loc == 1 || loc == 0 || IsClaudeNotes(path);
  }
  FactsOf(path).inside[write ? 1 : 0] = inside;
  return inside;
}

bool Rules::LiterallyInside(bool allow_glob, bool write, const Word& word) {
  if (word.dynamic || word.tilde || word.brace || word.process || !word.subs.empty() || word.text.empty()) return false;
  if (word.glob) {
    if (!allow_glob) return false;
    std::string t = env.windows ? Replace(word.text, '\\', '/') : word.text;
    if (StartsWith(t, "/") || StartsWith(t, "~")) return false;
    if (env.windows && t.size() >= 3 && t[1] == ':' && t[2] == '/') return false;
    for (const std::string& p : Split(t, '/'))
      if (p == "..") return false;
    if (GlobReachesUp(word, env.windows)) return false;
  }
  auto r = Resolve(word.text);
  if (!r || !InsideProject(*r, write)) return false;
  if (!word.glob) return true;
  return AllMatches(*r, [&](const std::string& p) { return InsideProject(p, write); });
}

bool Rules::InProject(const Word& word) {
  if (!LiterallyInside(false, true, word)) return false;
  auto r = Resolve(word.text);
  return r && Location(*r) == 1;
}

bool Rules::ProjectFile(const Word& word) {
  if (!PlainProgram(word.text) || !InProject(word)) return false;
  auto r = Resolve(word.text);
  return r && env.exists_fn && env.Exists(*r);
}

bool Rules::CodeInside(bool allow_glob, const Word& word) {
  bool glob = word.glob || (allow_glob && word.text.find_first_of("*?[(") != std::string::npos);
  if (!glob) return InProject(word);
  Word g = word;
  g.glob = true;
  if (!LiterallyInside(true, false, g)) return false;
  auto r = Resolve(word.text);
  if (!r || Location(*r) != 1) return false;
  return AllMatches(*r, [&](const std::string& p) { return Location(p) == 1; });
}

bool Rules::AllMatches(const std::string& pattern, const std::function<bool(const std::string&)>& pred) {
  if (!env.list) return true;
  std::string volume;
  std::string_view rest = pattern;
  if (env.windows && pattern.size() >= 2 && pattern[1] == ':') {
    volume = pattern.substr(0, 2);
    rest = std::string_view(pattern).substr(2);
  }
  std::vector<std::string> parts;
  for (const std::string& p : Split(rest, '/'))
    if (!p.empty()) parts.push_back(p);

  std::map<std::string, std::vector<DirEntry>> listed;
  long budget = kGlobBudget;
  std::vector<std::string> matches;
  std::vector<std::pair<std::string, size_t>> stack = {{volume, 0}};
  while (!stack.empty()) {
    auto [folder, index] = std::move(stack.back());
    stack.pop_back();
    if (index == parts.size()) {
      matches.push_back(folder);
      continue;
    }
    const std::string& part = parts[index];
    if (!Wild(part)) {
      stack.emplace_back(folder + "/" + part, index + 1);
      continue;
    }
    auto it = listed.find(folder);
    if (it == listed.end()) {
      std::string where = folder.empty() || folder == volume ? folder + "/" : folder;
      it = listed.emplace(folder, env.list(where)).first;
      budget -= static_cast<long>(it->second.size());
      glob_budget_ += it->second.size();
      if (budget < 0 || glob_budget_ > kStepBudget) return false;
    }
    const std::vector<DirEntry>& entries = it->second;
    if (part == "**") {
      stack.emplace_back(folder, index + 1);
      for (const DirEntry& e : entries) {
        if (e.link) {
          matches.push_back(folder + "/" + e.name);
        } else if (e.dir) {
          stack.emplace_back(folder + "/" + e.name, index);
        }
      }
      continue;
    }
    for (const DirEntry& e : entries) {
      if (!GlobPart(part, e.name)) continue;
      if (e.link) matches.push_back(folder + "/" + e.name);
      stack.emplace_back(folder + "/" + e.name, index + 1);
    }
  }
  for (const std::string& m : matches)
    if (!pred(m)) return false;
  return true;
}

MaybeFinding Rules::LinksOut(const Words& roots) {
  if (!env.list) return std::nullopt;
  std::vector<std::string> stack;
  for (const Word& w : roots) {
    // Paths has judged the roots themselves; a glob's matches are the
    // folders under the pattern's fixed part.
    std::string text = w.text;
    if (w.glob) {
      size_t wild = text.find_first_of("*?[");
      size_t cut = text.rfind('/', wild);
      text = cut == std::string::npos ? "." : text.substr(0, cut + 1);
    }
    auto r = Resolve(text);
    if (!r) return Finding{"unknown", "", ""};
    stack.push_back(RealOf(*r));
  }
  std::set<std::string> seen;
  long budget = kGlobBudget;
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(folder).second) continue;
    std::vector<DirEntry> entries = env.list(folder);
    budget -= static_cast<long>(entries.size());
    glob_budget_ += entries.size();
    if (budget < 0 || glob_budget_ > kStepBudget) return Finding{"unknown", "", ""};
    for (const DirEntry& e : entries) {
      std::string path = folder == "/" ? "/" + e.name : folder + "/" + e.name;
      if (e.link) {
        const std::string& real = RealOf(path);
        if (!InsideProject(real, false)) return Finding{"read", Display(real), ""};
        stack.push_back(real);  // a link to a folder is walked where it leads
      } else if (e.dir) {
        stack.push_back(path);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> Rules::CopyWrites(const Word& source, const Word& dest, bool recursive,
                                                          int into) {
  auto literal = [](const Word& w) { return !w.dynamic && !w.tilde && !w.glob && !w.brace && w.subs.empty(); };
  if (!literal(source) || !literal(dest)) return std::nullopt;
  auto rs = Resolve(source.text);
  auto rd = Resolve(dest.text);
  if (!rs || !rd) return std::nullopt;
  std::string base = env.windows ? Replace(source.text, '\\', '/') : source.text;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (size_t cut = base.rfind('/'); cut != std::string::npos) base = base.substr(cut + 1);
  std::vector<std::string> roots;
  if (into == 0 || into == 2) roots.push_back(*rd);
  if (into == 0 || into == 1 || into == 3) {
    // --parents keeps the source's whole path under the target.
    auto r = Resolve(dest.text + "/" + (into == 3 ? source.text : base));
    if (!r) return std::nullopt;
    roots.push_back(*r);
  }
  std::vector<std::string> out = roots;
  if (!recursive) return out;
  auto add = [&](const std::string& rel) {
    for (const std::string& root : roots) out.push_back(root == "/" ? "/" + rel : root + "/" + rel);
  };
  for (const std::string& w : written_)
    if (env.Prefix(w, *rs)) add(env.After(w, *rs));
  for (const std::string& w : writes_)
    if (env.Prefix(w, *rs)) add(env.After(w, *rs));
  if (!env.list) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> stack = {{RealOf(*rs), ""}};
  long budget = kGlobBudget;
  while (!stack.empty()) {
    auto [folder, rel] = std::move(stack.back());
    stack.pop_back();
    std::vector<DirEntry> entries = env.list(folder);
    budget -= static_cast<long>(entries.size());
    glob_budget_ += entries.size();
    if (budget < 0 || glob_budget_ > kStepBudget) return std::nullopt;
    for (const DirEntry& e : entries) {
      std::string sub = rel.empty() ? e.name : rel + "/" + e.name;
      add(sub);
      if (e.dir && !e.link) stack.emplace_back(folder == "/" ? "/" + e.name : folder + "/" + e.name, sub);
    }
  }
  return out;
}

MaybeFinding Rules::Paths(const Words& words, bool read, bool allow_glob) {
  for (const Word& w : words)
    if (!LiterallyInside(allow_glob, !read, w)) return Named(read, w);
  return std::nullopt;
}

Finding Rules::Named(bool read, const Word& word) {
  if (word.tilde) return Finding{read ? "read" : "outside", word.text, ""};
  if (word.dynamic || word.glob || word.brace || word.process || !word.subs.empty() || word.text.empty())
    return Finding{"unknown", "", ""};
  auto r = Resolve(word.text);
  if (!r) return Finding{"unknown", "", ""};
  if (IsGuardPath(*r)) return Finding{"guard", Display(*r), ""};
  if (read && IsSettings(*r)) return Finding{"settings", Display(*r), ""};
  if (!read) {
    std::string kind = ProtectedKind(*r);
    return Finding{kind.empty() ? "outside" : kind, Display(*r), *r};
  }
  return Finding{"read", Display(*r), ""};
}

}  // namespace quillmere::agents::guard

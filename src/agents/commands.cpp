#include "agents/commands.h"

#include <utf8proc.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "agents/activity/redact.h"
#include "agents/activity/tail_file.h"
#include "core/base/path_text.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillmere::agents {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeadBytes = 4096;

bool IsBlank(long r) {
  return r == '\t' || r == '\r' || r == 0x20 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

bool IsNewlineRune(long r) { return (r >= 0x0A && r <= 0x0D) || r == 0x85 || r == 0x2028 || r == 0x2029; }

std::string_view Trim(std::string_view s) {
  size_t start = 0, end = 0, i = 0;
  bool started = false;
  while (i < s.size()) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (!IsBlank(r)) {
      if (!started) start = i;
      started = true;
      end = i + n;
    }
    i += n;
  }
  return started ? s.substr(start, end - start) : std::string_view();
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    const size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return std::string(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

std::optional<std::string> RealPath(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  auto real = fs::canonical(abs, ec);
  if (ec) return std::nullopt;
  std::string s = base::PathText(real);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool Under(const std::string& path, std::string bound) {
  while (bound.size() > 1 && bound.back() == '/') bound.pop_back();
  return path.size() > bound.size() && path.compare(0, bound.size(), bound) == 0 && path[bound.size()] == '/';
}

bool IsInside(const fs::path& path, const fs::path& bound) {
  auto p = RealPath(path);
  auto b = RealPath(bound);
  return p && b && (*p == *b || Under(*p, *b));
}

// A file's first 4 KiB as valid UTF-8; nothing when it is refused.
std::optional<std::string> Head(const fs::path& path, const std::optional<fs::path>& bound) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  if (bound) {
    auto p = RealPath(path);
    auto b = RealPath(*bound);
    if (!p || !b || !Under(*p, *b)) return std::nullopt;
  }
  auto f = agents::activity::ReadOnlyFile::Open(path);
  if (!f) return std::nullopt;
  std::string out(kHeadBytes, '\0');
  size_t got = 0;
  while (got < kHeadBytes) {
    auto r = f->ReadAt(static_cast<int64_t>(got), out.data() + got, kHeadBytes - got);
    if (!r) return std::nullopt;
    if (*r == 0) break;
    got += *r;
  }
  out.resize(got);
  return base::ValidUtf8(out);
}

// Files of one extension, depth first in name order.
void Files(const fs::path& folder, std::string_view ext, int depth, const std::optional<fs::path>& bound,
           std::vector<fs::path>& out) {
  if (depth <= 0) return;
  if (bound && !IsInside(folder, *bound)) return;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec && entries.empty()) return;
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return base::PathText(a.path().filename()) < base::PathText(b.path().filename()); });
  for (const auto& e : entries) {
    const std::string name = base::PathText(e.path().filename());
    if (name.empty() || name[0] == '.') continue;
    std::error_code sec;
    const auto st = fs::status(e.path(), sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      if (bound && fs::is_symlink(fs::symlink_status(e.path(), sec))) continue;
      Files(e.path(), ext, depth - 1, bound, out);
      continue;
    }
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.substr(dot + 1) == ext) out.push_back(e.path());
  }
}

std::string Description(std::string_view raw) {
  return internal::OneLine(agents::activity::Redact(internal::OneLine(raw)));
}

struct Source {
  std::string tool;
  enum Reader { kMarkdown, kSkills, kToml } reader;
  int depth;
  std::string kind;
  std::string scope;
  std::string prefix;
  bool project;
  std::string sub;  // below the home or project folder
};

const std::vector<Source>& Sources() {
  static const std::vector<Source> sources = {
      {"claude-code", Source::kMarkdown, 3, "command", "user", "/", false, ".claude/commands"},
      {"claude-code", Source::kSkills, 0, "skill", "user", "/", false, ".claude/skills"},
      {"claude-code", Source::kMarkdown, 3, "command", "project", "/", true, ".claude/commands"},
      {"claude-code", Source::kSkills, 0, "skill", "project", "/", true, ".claude/skills"},
      {"codex", Source::kMarkdown, 1, "prompt", "user", "/prompts:", false, ".codex/prompts"},
      {"codex", Source::kSkills, 0, "skill", "user", "$", false, ".codex/skills"},
      {"codex", Source::kSkills, 0, "skill", "project", "$", true, ".codex/skills"},
      {"gemini", Source::kToml, 3, "command", "user", "/", false, ".gemini/commands"},
      {"gemini", Source::kToml, 3, "command", "project", "/", true, ".gemini/commands"},
  };
  return sources;
}

fs::path Join(std::string_view base, std::string_view sub) {
  fs::path p = base::PathFromText(base);
  for (auto part : Split(sub, '/')) p /= base::PathFromText(part);
  return p;
}

std::vector<Command> Read(const Source& s, const fs::path& folder, const std::optional<fs::path>& bound) {
  std::vector<Command> out;
  auto add = [&](std::string name, std::string description) {
    out.push_back({std::move(description), s.kind, s.prefix + name, s.scope, s.tool});
  };
  if (s.reader == Source::kMarkdown) {
    std::vector<fs::path> files;
    Files(folder, "md", s.depth, bound, files);
    for (const auto& f : files) {
      std::string name = base::PathText(f.filename());
      name.resize(name.size() - 3);
      if (!internal::IsName(name)) continue;
      auto head = Head(f, bound);
      if (!head) continue;
      add(name, internal::Describe(*head));
    }
  } else if (s.reader == Source::kSkills) {
    if (bound && !IsInside(folder, *bound)) return out;
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(base::PathText(it->path().filename()));
    }
    std::sort(names.begin(), names.end());
    for (const auto& entry : names) {
      if (entry.empty() || entry[0] == '.') continue;
      auto head = Head(folder / base::PathFromText(entry) / "SKILL.md", bound);
      if (!head) continue;
      auto fm = internal::FrontMatter(*head);
      std::string name = internal::IsName(fm["name"]) ? fm["name"] : entry;
      if (!internal::IsName(name)) continue;
      add(name, Description(fm["description"]));
    }
  } else {
    std::vector<fs::path> files;
    Files(folder, "toml", s.depth, bound, files);
    for (const auto& f : files) {
      std::error_code ec;
      // The parts below the folder, joined with ':'.
      std::string rel;
      for (const fs::path& part : f.lexically_relative(folder)) rel += (rel.empty() ? "" : ":") + base::PathText(part);
      rel.resize(rel.size() - 5);
      bool ok = true;
      for (auto part : Split(rel, ':')) ok = ok && internal::IsName(part);
      if (!ok) continue;
      auto head = Head(f, bound);
      if (!head) continue;
      add(rel, Description(internal::TomlString(*head, "description")));
    }
  }
  return out;
}

}  // namespace

base::Json ToJson(const Command& c) {
  base::Json j = base::Json::object();
  j["description"] = c.description;
  j["kind"] = c.kind;
  j["name"] = c.name;
  j["scope"] = c.scope;
  j["tool"] = c.tool;
  return j;
}

std::vector<Command> Commands::For(std::string_view tool, std::string_view folder, Clock::time_point now) {
  std::optional<fs::path> project;
  if (!folder.empty() && folder != home_) project = base::PathFromText(folder);
  std::vector<Command> all;
  for (const auto& s : Sources()) {
    if (s.tool != tool || (s.project && !project)) continue;
    const fs::path dir = Join(s.project ? base::PathText(*project) : home_, s.sub);
    const std::string key = base::PathText(dir);
    auto it = cache_.find(key);
    if (it == cache_.end() || now - it->second.at >= ttl_ || now < it->second.at) {
      auto list = Read(s, dir, s.project ? project : std::nullopt);
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
      it = cache_.insert_or_assign(key, Entry{now, std::move(list)}).first;
    }
    all.insert(all.end(), it->second.list.begin(), it->second.list.end());
  }
  // The last occurrence of each name survives, in the order of the survivors.
  std::vector<Command> out;
  std::set<std::string> seen;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (seen.insert(it->name).second) out.push_back(std::move(*it));
  }
  std::reverse(out.begin(), out.end());
  if (out.size() > kMaxCommands) out.resize(kMaxCommands);
  return out;
}

namespace internal {

bool IsName(std::string_view name) {
  size_t n = 0;
  while (!name.empty()) {
    auto [r, len] = base::DecodeRune(name);
    name.remove_prefix(len);
    if (++n > 64) return false;
    if (r == '-' || r == '_' || r == '.' || r == ':') continue;
    if (r < 0) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL:
      case UTF8PROC_CATEGORY_NO:
        continue;
      default:
        return false;
    }
  }
  return n >= 1;
}

std::map<std::string, std::string> FrontMatter(std::string_view text) {
  std::map<std::string, std::string> out;
  auto lines = Split(text, '\n');
  if (lines.empty() || Trim(lines[0]) != "---") return out;
  std::string current;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Trim(line) == "---") break;
    if (!current.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      std::string joined = out[current] + " " + std::string(Trim(line));
      out[current] = std::string(Trim(joined));
      continue;
    }
    current.clear();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(Trim(line.substr(0, colon)));
    std::string value(Trim(line.substr(colon + 1)));
    if (value == ">" || value == "|" || value == ">-" || value == "|-") value.clear();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out[key] = value;
    current = key;
  }
  return out;
}

std::string Describe(std::string_view text) {
  auto fm = FrontMatter(text);
  if (auto it = fm.find("description"); it != fm.end() && !it->second.empty()) return Description(it->second);
  std::string_view body = text;
  if (body.rfind("---", 0) == 0) {
    const size_t end = body.find("\n---");
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 4);
  }
  for (auto line : Split(body, '\n')) {
    std::string_view t = Trim(line);
    if (t.empty() || t == "---") continue;
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    return Description(Trim(t));
  }
  return {};
}

std::string OneLine(std::string_view text) {
  std::string joined;
  std::string_view rest = text;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += piece;
    piece.clear();
  };
  while (!rest.empty()) {
    auto [r, n] = base::DecodeRune(rest);
    if (IsNewlineRune(r)) {
      flush();
    } else {
      piece.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  flush();
  std::string out(Trim(joined));
  if (base::RuneCount(out) > kDescriptionChars) {
    out = std::string(base::TruncateRunes(out, kDescriptionChars - 1)) + "\u2026";
  }
  return out;
}

std::string TomlString(std::string_view text, std::string_view key) {
  for (auto line : Split(text, '\n')) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (Trim(line.substr(0, eq)) != key) continue;
    return Unquote(Trim(line.substr(eq + 1)));
  }
  return {};
}

}  // namespace internal

}  // namespace quillmere::agents

// Path rules: resolve the paths a step names and place them within the
// judging environment; make the findings for written, deleted and device
// paths.
#include <array>
#include <string_view>

#include "agents/guard/rules.h"
#include "agents/guard/text.h"

namespace quillmere::agents::guard {
namespace {

std::vector<std::string> FoldedParts(std::string_view path) {
  std::vector<std::string> out;
  for (const std::string& p : Split(path, '/'))
    if (!p.empty()) out.push_back(Fold(p));
  return out;
}

constexpr std::array<std::string_view, 19> kBuildOutput = {
    "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache", "node_modules", ".venv",   "venv",
    ".next",       ".turbo",        ".cache",      "coverage",    "dist",         "build",   "target",
    ".gradle",     "DerivedData",   "Pods",        ".parcel-cache", ".svelte-kit"};

bool IsBuildName(std::string_view part) {
  for (auto n : kBuildOutput)
    if (n == part) return true;
  return false;
}

bool AnyBuildPart(std::string_view rel) {
  for (const std::string& p : Split(rel, '/'))
    if (IsBuildName(p)) return true;
  return false;
}

constexpr std::array<std::string_view, 3> kNotes = {"plans", "projects", "todos"};

}  // namespace

std::optional<std::string> Rules::Resolve(std::string_view text, bool logical) const {
  std::string key;
  key.reserve(cwd.size() + text.size() + 8);
  key.append(cwd).push_back('\0');
  key.append(text).push_back(logical ? '1' : '0');
  key += std::to_string(links.size());
  if (!links.empty()) key.append(links.back().first).append(links.back().second);
  auto it = resolved_.find(key);
  if (it == resolved_.end()) it = resolved_.emplace(std::move(key), ResolveUncached(text, logical)).first;
  return it->second;
}

std::optional<std::string> Rules::ResolveUncached(std::string_view text, bool logical) const {
  std::string t = env.windows ? Replace(text, '\\', '/') : std::string(text);
  if (env.windows && t.find(':') != std::string::npos) {
    bool drive = t.size() >= 3 && IsAsciiLetter(static_cast<unsigned char>(t[0])) && t[1] == ':' && t[2] == '/' &&
                 t.find(':', 3) == std::string::npos;
    if (!drive) return std::nullopt;
  }
  if (t == "~" || StartsWith(t, "~/")) {
    if (env.home.empty()) return std::nullopt;
    t = env.home + t.substr(1);
  }
  if (!env.Abs(t)) {
    if (cwd.empty()) return std::nullopt;
    t = cwd + "/" + t;
  }
  // The system follows a link before it takes the ".." after it: clean
  // lexically only what holds no "..".
  bool dots = false;
  for (size_t i = 0; !logical && !dots && i < t.size();) {
    size_t j = t.find('/', i);
    if (j == std::string::npos) j = t.size();
    dots = j - i == 2 && t.compare(i, 2, "..") == 0;
    i = j + 1;
  }
  std::string p = dots ? Physical(t) : env.Clean(t);
  p = env.Long(p);
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    if (env.Within(p, it->first)) {
      p = env.Same(p, it->first) ? it->second : env.Clean(it->second + "/" + env.After(p, it->first));
      break;
    }
  }
  return p;
}

std::string Rules::Physical(const std::string& joined) const {
  std::string root;
  std::string_view rest = joined;
  if (env.windows && joined.size() >= 2 && joined[1] == ':') {
    root = joined.substr(0, 2);
    rest.remove_prefix(2);
  }
  std::string cur = root;
  for (const std::string& seg : Split(rest, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg != "..") {
      cur += '/';
      cur += seg;
      continue;
    }
    if (cur.size() == root.size()) continue;
    std::string at = env.Long(cur);
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
      if (env.Within(at, it->first)) {
        at = env.Same(at, it->first) ? it->second : env.Clean(it->second + "/" + env.After(at, it->first));
        break;
      }
    }
    std::string real = RealOf(at);
    size_t cut = real.rfind('/');
    if (cut == std::string::npos || cut < root.size() || !env.Abs(real)) {
      cur = root;
    } else {
      cur = real.substr(0, cut);
    }
  }
  if (cur.size() == root.size()) cur += '/';
  return env.Clean(cur);
}

// A path that does not exist is its folder's real path and its last part:
// one look at the path instead of a walk of every part, and the folder's
// answer is shared by the paths beside it.
std::string Rules::RealUncached(const std::string& path) const {
  if (env.real_path && env.exists_fn) {
    size_t cut = path.rfind('/');
    if (cut != std::string::npos && cut + 1 < path.size() && !env.Exists(path)) {
      std::string parent = cut == 0 ? "/" : path.substr(0, cut);
      if (env.windows && parent.size() == 2 && parent[1] == ':') parent += '/';
      std::string real = RealOf(parent);
      if (real.empty() || real.back() != '/') real += '/';
      return env.Clean(real + path.substr(cut + 1));
    }
  }
  return env.Real(path);
}

int Rules::Location(const std::string& path) const {
  Facts& f = FactsOf(path);
  if (f.location < 0) f.location = static_cast<signed char>(LocationUncached(path));
  return f.location;
}

int Rules::LocationUncached(const std::string& path) const {
  const std::string& real = RealOf(path);
  if (!env.project.empty() && env.Within(real, real_proj)) return 1;
  bool under = false;
  for (const std::string& t : env.temp)
    if (env.Prefix(path, t)) under = true;
  if (!under) return 2;
  for (const std::string& t : env.temp)
    if (env.Prefix(real, t)) return 0;
  return real == path ? 0 : 2;
}

// The protection tests look at a path as written and where its links lead,
// so a link inside the project cannot reach the guard's files, the agents'
// settings or the project's hooks unnoticed.
bool Rules::IsGuardPath(const std::string& path) const {
  Facts& f = FactsOf(path);
  if (f.guard < 0) {
    bool guard = IsGuardText(path);
    if (!guard) {
      const std::string& real = RealOf(path);
      guard = real != path && IsGuardText(real);
    }
    f.guard = guard;
  }
  return f.guard > 0;
}

bool Rules::IsGuardText(const std::string& path) const {
  if (guard_folded_.empty()) return false;
  std::string fp = Fold(path) + "/";
  for (const std::string& g : guard_folded_)
    if (StartsWith(fp, g)) return true;
  return false;
}

bool Rules::IsSystem(const std::string& path) const {
  if (env.Same(path, "/")) return true;
  if (!env.home.empty() && (env.Same(path, env.home) || env.Same(path, env.home + "/Library"))) return true;
  if (path == "/home" || path == "/Users") return true;
  static constexpr std::array<std::string_view, 15> kSystem = {
      "/usr",     "/etc",          "/bin", "/sbin",  "/var",  "/opt",  "/System", "/Library",
      "/private", "/Applications", "/lib", "/lib64", "/boot", "/root", "/dev"};
  for (auto s : kSystem)
    if (env.Within(path, s)) return true;
  if (env.windows) {
    for (auto s : {"C:/Windows", "C:/Program Files", "C:/Program Files (x86)", "C:/ProgramData"})
      if (env.Within(path, s)) return true;
    if (path.size() == 3 && path[1] == ':' && path[2] == '/') return true;
  }
  return false;
}

bool Rules::IsBuildOutput(const std::string& path) const {
  if (env.project.empty() || real_proj.empty() || !env.Prefix(path, env.project)) return false;
  const std::string& real = RealOf(path);
  if (!env.Prefix(real, real_proj)) return false;
  return AnyBuildPart(env.After(path, env.project)) && AnyBuildPart(env.After(real, real_proj));
}

bool Rules::IsSettings(const std::string& path) const {
  Facts& f = FactsOf(path);
  if (f.settings < 0) {
    bool settings = IsSettingsText(path);
    if (!settings) {
      const std::string& real = RealOf(path);
      settings = real != path && IsSettingsText(real);
    }
    f.settings = settings;
  }
  return f.settings > 0;
}

bool Rules::IsSettingsText(const std::string& path) const {
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t cut = p.rfind('/');
  std::string last = Fold(cut == std::string_view::npos ? p : p.substr(cut + 1));
  if (last.empty()) return false;
  std::string_view dir_view = cut == std::string_view::npos ? std::string_view() : p.substr(0, cut);
  while (!dir_view.empty() && dir_view.back() == '/') dir_view.remove_suffix(1);
  size_t cut2 = dir_view.rfind('/');
  std::string prev = Fold(cut2 == std::string_view::npos ? dir_view : dir_view.substr(cut2 + 1));
  bool claude = last == "settings.json" || last == "settings.local.json" ||
                (last.size() >= 9 && StartsWith(last, "settings.") && EndsWith(last, ".json"));
  bool codex = last == "config.toml" || last == "hooks.json";
  if (claude || codex) {
    size_t c = path.rfind('/');
    std::string dir = Fold(c == std::string::npos ? "" : (c == 0 ? "/" : path.substr(0, c)));
    if (claude && (prev == ".claude" || dir == claude_folded_)) return true;
    if (codex && (prev == ".codex" || dir == codex_folded_)) return true;
  }
  return Contains(Fold(path), "/.claude/hooks/");
}

bool Rules::IsClaudeNotes(const std::string& path) const {
  Facts& f = FactsOf(path);
  if (f.notes >= 0) return f.notes > 0;
  f.notes = 0;
  const std::string& real = RealOf(path);
  const std::string& real_home = RealOf(env.claude_home);
  for (auto n : kNotes) {
    std::string sub = "/";
    sub += n;
    if (env.Prefix(path, env.claude_home + sub) && env.Prefix(real, real_home + sub)) {
      FactsOf(path).notes = 1;
      return true;
    }
  }
  return false;
}

std::string Rules::ProtectedKind(const std::string& path) const {
  Facts& f = FactsOf(path);
  if (!f.kind) f.kind = ProtectedKindUncached(path);
  return *f.kind;
}

std::string Rules::ProtectedKindUncached(const std::string& path) const {
  if (IsSettings(path)) return "settings";
  std::string kind = ProtectedKindIn(path, env.project);
  if (!kind.empty()) return kind;
  const std::string& real = RealOf(path);
  return real != path ? ProtectedKindIn(real, real_proj) : "";
}

std::string Rules::ProtectedKindIn(const std::string& path, const std::string& project) const {
  std::string rel = path;
  if (!project.empty() && env.Within(path, project))
    rel = env.Same(path, project) ? "" : env.After(path, project);
  // Every protected name is a dotted part or an agent's notes file.
  std::string folded = Fold(rel);
  if (!StartsWith(folded, ".") && !Contains(folded, "/.") && !Contains(folded, "claude") &&
      !Contains(folded, "agents") && !Contains(folded, "gemini"))
    return "";
  std::vector<std::string> parts = FoldedParts(rel);
  for (size_t k = parts.size(); k-- > 1;) {
    if (parts[k] != "worktrees") continue;
    if ((parts[k - 1] == ".claude" || parts[k - 1] == ".codex") && k + 1 < parts.size())
      parts.erase(parts.begin(), parts.begin() + static_cast<long>(k) + 2);
    break;
  }
  if (parts.empty()) return "";
  if (parts.back() == ".claude.json") return "settings";
  bool steer = false;
  for (size_t g = 0; g < parts.size(); ++g) {
    if (parts[g] != ".github") continue;
    if (g + 1 < parts.size() && parts[g + 1] == "instructions") steer = true;
    if (g + 2 == parts.size() && parts[g + 1] == "copilot-instructions.md") steer = true;
    break;
  }
  static const std::array<std::string_view, 7> kFolders = {".claude", ".codex",    ".agents",    ".gemini",
                                                           ".cursor", ".windsurf", ".clinerules"};
  static const std::array<std::string_view, 9> kFiles = {"claude.md",       "claude.local.md", "agents.md",
                                                         "agents.local.md", "gemini.md",       "gemini.local.md",
                                                         ".cursorrules",    ".windsurfrules",  ".clinerules"};
  for (const std::string& p : parts)
    for (auto f : kFolders)
      if (p == f) steer = true;
  for (auto f : kFiles)
    if (parts.back() == f) steer = true;
  if (steer) {
    if (IsClaudeNotes(path) && !env.Prefix(path, env.claude_home + "/projects")) return "";
    return "steering";
  }
  for (const std::string& p : parts)
    if (p == ".git" || p == ".husky" || p == ".vscode" || p == ".idea") return "autorun";
  if (parts.back() == ".envrc" || parts.back() == ".mcp.json") return "autorun";
  return "";
}

std::string Rules::Display(const std::string& path) const {
  if (!env.project.empty()) {
    if (env.Same(path, env.project)) return ".";
    if (env.Prefix(path, env.project)) return env.After(path, env.project);
  }
  if (!env.home.empty()) {
    if (env.Same(path, env.home)) return "~";
    if (env.Prefix(path, env.home)) return "~/" + env.After(path, env.home);
  }
  return path;
}

static bool HarmlessDevice(std::string_view t) {
  return t == "/dev/tty" || t == "/dev/null" || t == "/dev/zero" || t == "/dev/random" || t == "/dev/urandom" ||
         t == "/dev/stderr" || t == "/dev/stdout" || StartsWith(t, "/dev/fd/");
}

void Rules::Outside(const Word& word, bool content) {
  if (word.text.empty()) return;
  if (content) Wrote(word);
  if (word.dynamic || word.tilde || GlobReachesUp(word, env.windows)) {
    Add("outside", word.text);
    return;
  }
  if (HarmlessDevice(word.text)) return;
  auto r = Resolve(word.text);
  if (!r) {
    Add("outside", word.text);
    return;
  }
  if (IsGuardPath(*r)) {
    Add("guard", Display(*r));
    return;
  }
  std::string kind = ProtectedKind(*r);
  if (!kind.empty()) {
    Add(kind, Display(*r));
    return;
  }
  if (Location(*r) == 2 && !IsClaudeNotes(*r)) Add("outside", Display(*r));
}

// A file in a temporary folder is no code a later step of the same command
// runs from the project.
void Rules::Wrote(const Word& word) {
  if (word.text.empty() || HarmlessDevice(word.text)) return;
  std::optional<std::string> r;
  if (!word.dynamic && !word.tilde) r = Resolve(word.text);
  if (r && Location(*r) == 0) return;
  writes_.push_back(r ? Display(*r) : word.text);
}

void Rules::DeleteTarget(bool recursive, const Word& word) {
  if (word.dynamic || word.tilde || GlobReachesUp(word, env.windows)) {
    Add("delete", word.text);
    return;
  }
  auto r = Resolve(word.text);
  if (!r) {
    Add("delete", word.text);
    return;
  }
  if (IsGuardPath(*r)) {
    Add("guard", Display(*r));
    return;
  }
  int loc = Location(*r);
  if (loc == 0) return;
  if (loc == 1 && (!recursive || IsBuildOutput(*r))) return;
  AddPath("delete", Display(*r), *r);
}

void Rules::Device(const Word& word) {
  std::string what = !word.dynamic && StartsWith(word.text, "/") ? CleanSlash(word.text) : word.text;
  Add("delete", what);
}

}  // namespace quillmere::agents::guard

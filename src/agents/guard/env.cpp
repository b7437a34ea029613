/*
 * Gathers the facts about a machine that the guard's rules rely on and answers questions about
 * paths from them. BuildEnv fills an Env with folders and callbacks, ThisEnv feeds it from the
 * running process, and Guarding returns a copy that also knows which paths and programs belong to
 * the guard. Comparisons work on text with forward slashes and ignore case on Windows alone. Same,
 * Prefix, Within and After do not clean what they are given, so paths should go through Norm or
 * Real first.
 */
#include "agents/guard/env.h"

#include <cstdlib>

#include "agents/guard/env_platform.h"
#include "agents/guard/places.h"
#include "agents/guard/reader.h"
#include "agents/guard/text.h"
#include "core/base/home.h"
#include "core/base/path_text.h"

namespace quillmere::agents::guard {
namespace {

std::string Slashes(std::string_view s, bool windows) {
  return windows ? Replace(s, '\\', '/') : std::string(s);
}

bool IsAsciiText(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

char LowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-blind prefix test by code points; n receives the prefix's length in
// code points of the path.
bool FoldPrefix(std::string_view path, std::string_view prefix) {
  if (IsAsciiText(path) && IsAsciiText(prefix)) {
    if (path.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (LowerByte(path[i]) != LowerByte(prefix[i])) return false;
    return true;
  }
  std::u32string a = Runes(LowerUnicode(path));
  std::u32string b = Runes(LowerUnicode(prefix));
  return a.size() >= b.size() && a.compare(0, b.size(), b) == 0;
}

}  // namespace

// Works on the text alone and follows no links. The result has no slash at the end except for the
// root, and it is never empty: a/.. becomes ".".
std::string CleanSlash(std::string_view path) {
  if (path.empty()) return ".";
  // Most paths are clean already: no empty, "." or ".." part, no slash at
  // the end.
  bool clean = path.size() == 1 || path.back() != '/';
  for (size_t i = 0; clean && i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    // An empty part at index 0 is just the leading slash of a rooted path; anywhere else it means
    // a doubled slash.
    if ((seg.empty() && i != 0) || seg == "." || seg == "..") clean = false;
    i = j + 1;
  }
  if (clean) return std::string(path);
  bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." removes the last real part. With none left it is dropped under a root but kept in a
      // relative path: /a/../../b becomes /b, while a/../../b becomes ../b.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  if (result.empty()) return ".";
  return result;
}

// The drive is set aside so that ".." cannot remove it: C:/a/../.. becomes C:/. The added slash
// also turns a bare C: into C:/.
std::string Env::Clean(std::string_view path) const {
  if (windows && path.size() >= 2 && IsAsciiLetter(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    std::string rest = "/";
    rest += path.substr(2);
    return std::string(path.substr(0, 2)) + CleanSlash(rest);
  }
  return CleanSlash(path);
}

// long_path is asked only when a "~" appears, the mark of a short Windows name such as PROGRA~1.
// Its answer is cleaned again because it may bring back backslashes.
std::string Env::Norm(std::string_view path) const {
  std::string c = windows ? Clean(Replace(path, '\\', '/')) : Clean(path);
  if (!long_path || c.find('~') == std::string::npos) return c;
  return Clean(Slashes(long_path(c), windows));
}

// Unlike Norm, this returns text without a "~" exactly as it came, neither cleaned nor with its
// slashes turned.
std::string Env::Long(std::string_view path) const {
  if (!long_path || path.find('~') == std::string_view::npos) return std::string(path);
  return Clean(Slashes(long_path(std::string(path)), windows));
}

std::string Env::Real(std::string_view path) const {
  if (!real_path) return std::string(path);
  return Clean(Slashes(real_path(std::string(path)), windows));
}

bool Env::Same(std::string_view a, std::string_view b) const {
  if (!windows) return a == b;
  // FoldPrefix alone would accept a longer a, so the equal sizes are what make this a test for
  // equality.
  if (IsAsciiText(a) && IsAsciiText(b)) return a.size() == b.size() && FoldPrefix(a, b);
  return LowerUnicode(a) == LowerUnicode(b);
}

// The slash added to the folder keeps /a/bc from counting as inside /a/b. It also means a folder
// is not its own prefix; Within adds that case.
bool Env::Prefix(std::string_view path, std::string_view folder) const {
  std::string f(folder);
  if (f.empty() || f.back() != '/') f += '/';
  if (!windows) return path.size() >= f.size() && path.compare(0, f.size(), f) == 0;
  return FoldPrefix(path, f);
}

bool Env::Within(std::string_view path, std::string_view folder) const {
  return Same(path, folder) || Prefix(path, folder);
}

// Does not test that path lies in folder, so call it after Within or Prefix has said so. /a/b/c
// with /a/b gives c, and the folder itself gives an empty string.
std::string Env::After(std::string_view path, std::string_view folder) const {
  std::string f(folder);
  if (f.empty() || f.back() != '/') f += '/';
  if (!windows || (IsAsciiText(path) && IsAsciiText(f))) return std::string(path.substr(std::min(f.size(), path.size())));
  // The two spellings may differ in case, and a letter's cases can differ in byte length, so the
  // cut is counted in code points.
  std::u32string p = Runes(path);
  size_t n = Runes(f).size();
  return Utf8(std::u32string_view(p).substr(std::min(n, p.size())));
}

// Expects forward slashes: C:/x is absolute, while C:\x and a bare C: are not. Callers therefore
// run Slashes first.
bool Env::Abs(std::string_view path) const {
  if (!path.empty() && path[0] == '/') return true;
  return windows && path.size() > 2 && path[1] == ':' && path[2] == '/';
}

bool Env::Exists(const std::string& path) const { return exists_fn ? exists_fn(path) : false; }

bool Env::GuardProgram(const std::string& name) const {
  if (guard_programs) return guard_programs->count(name) > 0;
  return name == "quillmere" || name == "quillmere-host";
}

bool Env::NoProject(std::string_view folder) const {
  std::string c = Clean(Slashes(folder, windows));
  if (c == "/") return true;
  if (Same(c, Clean(Slashes(home, windows)))) return true;
  return windows && c.size() == 3 && c[1] == ':' && c[2] == '/';
}

// Climbs from folder to the nearest one that holds a .git entry, be it a file or a folder. From
// /w/app/src it tries src, then app, then w. If none has one, the starting folder is returned.
std::string ProjectOfWith(const std::string& folder, const std::function<bool(const std::string&)>& exists,
                          bool windows) {
  if (folder.empty() || !exists) return folder;
  std::string f = folder;
  while (true) {
    bool back = windows && f.find('\\') != std::string::npos;
    char sep = back ? '\\' : '/';
    std::string probe = f;
    if (probe.empty() || (probe.back() != '/' && probe.back() != '\\')) probe += sep;
    if (exists(probe + ".git")) return f;
    std::string trimmed = f;
    while (trimmed.size() > 1 && (trimmed.back() == '/' || (windows && trimmed.back() == '\\'))) trimmed.pop_back();
    size_t cut = windows ? trimmed.find_last_of("/\\") : trimmed.rfind('/');
    if (cut == std::string::npos) break;
    std::string parent = trimmed.substr(0, cut);
    // Keep the root's own separator: "/" and "C:\".
    if (parent.empty() || (windows && parent.size() == 2 && parent[1] == ':')) parent = trimmed.substr(0, cut + 1);
    // The parent must be strictly shorter, or the loop would never end at a root: the parent of
    // "/" comes out as "/" again.
    if (parent == f || parent.size() >= f.size()) break;
    f = parent;
  }
  return folder;
}

std::string ProjectOf(const std::string& folder) {
  return ProjectOfWith(folder, platform::ExistsNoFollow, platform::kWindows);
}

// The order matters: home must be set before NoProject is asked about the project, and long_path
// before Norm compares the temporary folders.
Env BuildEnv(const EnvFacts& facts) {
  Env e;
  e.windows = facts.windows;
  auto lp = [&](const std::string& s) { return facts.long_path && !s.empty() ? facts.long_path(s) : s; };
  auto getenv = [&](const std::string& name) -> std::string {
    if (facts.getenv) return facts.getenv(name);
    return base::EnvText(name);
  };
  e.home = lp(facts.home);
  e.cwd = lp(facts.cwd);
  std::string hint = facts.hint.empty() ? e.cwd : lp(facts.hint);
  e.project = hint.empty() ? "" : ProjectOfWith(hint, facts.exists_fn, facts.windows);
  Places places{facts.home, getenv};
  e.claude_home = lp(places.Folder("claude-code"));
  e.codex_home = lp(places.Folder("codex"));
  e.real_path = facts.real_path;
  e.long_path = facts.long_path;
  e.exists_fn = facts.exists_fn;
  e.list = facts.list;
  // A relative project cannot be placed; a home or root folder is no project.
  if (!e.project.empty() && (e.NoProject(e.project) || !e.Abs(Slashes(e.project, e.windows)))) e.project.clear();

  std::vector<std::string> candidates;
  if (facts.windows) {
    for (const char* name : {"TEMP", "TMP"}) {
      std::string v = getenv(name);
      if (!v.empty()) candidates.push_back(lp(v));
    }
  } else {
    // On macOS /tmp and /var are links into /private, so both spellings are listed.
    candidates = {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"};
    std::string v = getenv("TMPDIR");
    if (StartsWith(v, "/") && CleanSlash(v) != "/") candidates.push_back(CleanSlash(v));
  }
  // The agent's environment may name any folder; only the system's own
  // temporary folders (and folders inside them) count as temporary ground.
  for (const std::string& c : candidates) {
    // The normal form serves only the comparison; the candidate is stored as it was. With no
    // temp_roots nothing is accepted and e.temp stays empty.
    std::string n = e.Norm(c);
    for (const std::string& root : facts.temp_roots) {
      if (!root.empty() && e.Within(n, e.Norm(root))) {
        e.temp.push_back(c);
        break;
      }
    }
  }
  return e;
}

// Leaves f.getenv unset, so BuildEnv reads the variables of this process through base::EnvText.
Env ThisEnv(const std::string& cwd, const std::string& hint) {
  EnvFacts f;
  f.home = base::PathText(base::HomeFolder());
  f.cwd = cwd.empty() ? platform::WorkingFolder() : cwd;
  f.hint = hint;
  f.windows = platform::kWindows;
  f.temp_roots = platform::TempRoots();
  f.real_path = RealPath;
  f.long_path = LongPath;
  f.exists_fn = platform::ExistsNoFollow;
  f.list = ListDir;
  return BuildEnv(f);
}

Env GuardingWith(const Env& env, const std::string& state_folder, const std::string& program_file) {
  Env e = env;
  // The list is rebuilt, not extended, so applying this to an already guarded Env leaves no old
  // paths behind.
  e.guard_paths.clear();
  for (const std::string& p : {state_folder, program_file}) {
    if (p.empty()) continue;
    // A relative path would not match the absolute ones it is compared with, so it is made
    // absolute first, and dropped if that yields nothing.
    std::string a = e.Abs(Slashes(p, e.windows)) ? p : platform::Absolute(p);
    if (a.empty()) continue;
    std::string l = e.long_path ? e.long_path(a) : a;
    e.guard_paths.push_back(Slashes(l, e.windows));
  }
  // The two fixed names stay guarded even when the running program file has another name.
  std::set<std::string> programs = {"quillmere", "quillmere-host"};
  if (!program_file.empty()) programs.insert(ProgramName(program_file));
  e.guard_programs = programs;
  return e;
}

Env Guarding(const Env& env, const std::filesystem::path& state_folder) {
  return GuardingWith(env, base::PathText(state_folder), platform::ProgramFile());
}

}  // namespace quillmere::agents::guard

/*
 * Finds the folders where the two agents keep their files. Discover goes through the sources for
 * each agent in a fixed order: an override variable that replaces everything else, the agent's own
 * variable, the home search, then the homes of WSL distributions. FoldersIn does the search of a
 * single home and serves both the user's home and the WSL ones. OthersFolders remembers what it
 * found in a distribution, so that its folders stay listed while it is not running.
 */
#include "agents/limits/folders.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/base/home.h"
#include "core/base/path_text.h"
#include "core/base/platform.h"
#include "platform/windows/wsl/wsl.h"

namespace quillmere::agents::limits {

namespace fs = std::filesystem;

std::string ProcessEnv(const std::string& name) { return base::EnvText(name.c_str()); }

std::string JoinPath(std::string_view a, std::string_view b) { return base::PathText(base::PathFromText(a) / base::PathFromText(b)); }

// Works on the text alone, without touching the disk: "a/b/../c/" becomes "a/c". Discover relies
// on this to spot repeats by comparing strings.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "";
  std::string out = base::PathText(base::PathFromText(p).lexically_normal().make_preferred());
  // Trailing separators go, except where they are the root itself: "/" is kept by the size check
  // and "C:\" by the drive check.
  while (out.size() > 1 && (out.back() == '/' || out.back() == '\\') && !(out.size() == 3 && out[1] == ':')) {
    out.pop_back();
  }
  return out;
}

// Quotes are dropped, and a separator between them is ordinary text: with ';' as separator,
// a;"b;c" gives a and b;c. An empty value gives one empty element, so callers must skip empty
// ones.
std::vector<std::string> SplitPathList(std::string_view value) {
  constexpr char kSep = base::kPathListSeparator;
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == kSep && !quoted) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Both kinds of slash count on every system. "/a/b/" gives "b", and a lone "/" gives an empty
// string.
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  const size_t i = p.find_last_of("/\\");
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

namespace {

// The error code overload makes an unreadable or missing path count as no folder instead of
// throwing.
bool IsDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(base::PathFromText(p), ec);
}

bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(base::PathFromText(p), ec);
}

struct Agent {
  const char* override_var;
  const char* own_var;
  const char* name;
  const char* markers[2];
};

// The home search: <home>/<name> when it is a folder, then siblings named
// <name>-… or <name>_… that hold a marker entry, in name order.
std::vector<std::string> FoldersIn(const std::string& home, const Agent& agent) {
  std::vector<std::string> out;
  const std::string first = JoinPath(home, agent.name);
  if (IsDir(first)) out.push_back(first);
  std::vector<std::string> names;
  std::error_code ec;
  // A home that cannot be opened gives no names, and an error midway ends the loop with the names
  // read so far.
  for (fs::directory_iterator it(base::PathFromText(home), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(base::PathText(it->path().filename()));
  }
  // Directory order is unspecified; sorting keeps the list the same from one call to the next.
  std::sort(names.begin(), names.end());
  const std::string prefix = agent.name;
  for (const auto& n : names) {
    // For ".claude" this lets ".claude-work" through and rejects ".claude" itself, already added
    // above, and ".claude.json", where the prefix is followed by a dot.
    if (n.size() <= prefix.size() || !n.starts_with(prefix) || (n[prefix.size()] != '-' && n[prefix.size()] != '_')) {
      continue;
    }
    const std::string p = JoinPath(home, n);
    if (!IsDir(p)) continue;
    // One marker is enough. The plainly named folder above needs none.
    if (Exists(JoinPath(p, agent.markers[0])) || Exists(JoinPath(p, agent.markers[1]))) out.push_back(p);
  }
  return out;
}

}  // namespace

Folders Discover(const std::string& home, const Getenv& getenv_in) {
  const Getenv getenv = getenv_in ? getenv_in : Getenv(ProcessEnv);
  static const Agent kAgents[2] = {
      {"QUILLMERE_CLAUDE_DIRS", "CLAUDE_CONFIG_DIR", ".claude", {"projects", ".claude.json"}},
      {"QUILLMERE_CODEX_DIRS", "CODEX_HOME", ".codex", {"auth.json", "sessions"}},
  };
  Folders out;
  // Filled at most once and shared by both agents; when both overrides are set, the distributions
  // are not asked at all.
  std::optional<std::vector<OtherHome>> others;
  for (int i = 0; i < 2; ++i) {
    const Agent& agent = kAgents[i];
    std::vector<std::string>& list = i == 0 ? out.claude : out.codex;
    // Keeps the first place of a repeated path, so earlier sources rank higher.
    const auto add = [&](const std::string& p) {
      if (!p.empty() && std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
    };
    // A non-empty override ends the search for this agent, even if it holds nothing but separators
    // and leaves the list empty. Its folders are not checked for existence.
    if (const std::string v = getenv(agent.override_var); !v.empty()) {
      for (const auto& e : SplitPathList(v)) {
        if (!e.empty()) add(CleanPath(e));
      }
      continue;
    }
    if (const std::string own = getenv(agent.own_var); !own.empty() && IsDir(own)) add(CleanPath(own));
    if (!home.empty()) {
      for (const auto& p : FoldersIn(home, agent)) add(p);
    }
    if (!others) others = OtherHomes();
    for (const auto& p : OthersFolders(*others, agent.name, [&](const std::string& h) { return FoldersIn(h, agent); })) {
      add(p);
    }
  }
  return out;
}

bool WslFolder(std::string_view path) { return !wsl::DistroOf(path).empty(); }

std::vector<OtherHome> OtherHomes() {
  std::vector<OtherHome> out;
  for (const auto& d : wsl::Distros()) {
    if (!d.home.empty()) out.push_back({d.home, d.running});
  }
  return out;
}

// Takes one reading of the running state; the returned function does not follow later changes.
// Without distributions it is empty, and calling an empty std::function throws, so callers must
// test it first. A path outside WSL or in an unknown distribution gives false.
std::function<bool(const std::string&)> AwakeNow() {
  const auto distros = wsl::Distros();
  if (distros.empty()) return nullptr;
  std::map<std::string, bool> awake;
  // Names are compared without regard to ASCII case, so the map keys and the looked-up name both
  // pass through here.
  const auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return s;
  };
  for (const auto& d : distros) awake[lower(d.name)] = d.running;
  return [awake, lower](const std::string& path) {
    const std::string name = lower(wsl::DistroOf(path));
    auto it = awake.find(name);
    return !name.empty() && it != awake.end() && it->second;
  };
}

std::vector<std::string> OthersFolders(const std::vector<OtherHome>& homes, const std::string& name,
                                       const std::function<std::vector<std::string>(const std::string&)>& find) {
  static std::mutex mu;
  static std::map<std::string, std::vector<std::string>> memory;
  // The lock is held while find runs, so find must not call back into this function: the mutex is
  // not recursive.
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& h : homes) {
    // The NUL cannot occur in a path, so no two pairs of home and name share a key.
    const std::string key = h.path + std::string(1, '\0') + name;
    // Only a running distribution is searched, and the new list replaces the old one. A sleeping
    // one gives its last known list, or nothing if it has not been seen awake in this process.
    if (h.awake) memory[key] = find(h.path);
    if (auto it = memory.find(key); it != memory.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

}  // namespace quillmere::agents::limits

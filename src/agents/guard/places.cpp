/*
 * Turns a home folder and the environment into the folder and settings file of each agent. Target
 * builds on File, File on Folder, and Folder asks Env, so one lookup function decides every
 * result. With own set, PlacesForWith wraps that function in a filter that answers "" for a value
 * outside the data folder, and Folder then falls back to its default under home.
 */
#include "agents/guard/places.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/base/home.h"
#include "core/base/path_text.h"
#include "core/base/platform.h"

namespace quillmere::agents::guard {
namespace {

constexpr char kSep = base::kWindows ? '\\' : '/';

std::string Env(const Places& p, const std::string& name) {
  if (p.getenv) return p.getenv(name);
  return base::EnvText(name.c_str());
}

// Works on the text alone, so links are not followed: "/a/b/../c/" becomes "/a/c". The loop stops
// at "/" and at a drive root such as "C:\", which would mean something else without the separator.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return path;
  std::string s = base::PathText(base::PathFromText(path).lexically_normal());
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\') &&
         !(s.size() == 3 && s[1] == ':'))
    s.pop_back();
  return s;
}

}  // namespace

std::string Places::Folder(const std::string& agent) const {
  if (agent == "claude-code") {
    std::string v = Env(*this, "CLAUDE_CONFIG_DIR");
    return v.empty() ? home + kSep + ".claude" : v;
  }
  if (agent == "codex") {
    std::string v = Env(*this, "CODEX_HOME");
    return v.empty() ? home + kSep + ".codex" : v;
  }
  return "";
}

std::string Places::File(const std::string& agent) const {
  std::string folder = Folder(agent);
  std::string name = agent == "codex" ? "hooks.json" : "settings.json";
  if (folder.empty()) return name;
  return folder + kSep + name;
}

std::string Places::Target(const std::string& agent) const {
  std::string file = File(agent);
  std::error_code ec;
  // canonical needs an existing file, so settings not yet written give the unresolved path.
  auto real = std::filesystem::canonical(base::PathFromText(file), ec);
  if (ec) return file;
  return base::PathText(real);
}

Places PlacesFor(const std::filesystem::path& home, const std::filesystem::path& dir, bool own) {
  return PlacesForWith(home, dir, own, nullptr);
}

Places PlacesForWith(const std::filesystem::path& home, const std::filesystem::path& dir, bool own,
                     std::function<std::string(const std::string&)> getenv) {
  Places p;
  if (!own) {
    p.home = base::PathText(home);
    p.getenv = getenv;
    return p;
  }
  p.home = CleanPath(base::PathText(dir));
  std::string root = p.home;
  p.getenv = [root, getenv](const std::string& name) -> std::string {
    std::string v;
    v = getenv ? getenv(name) : base::EnvText(name.c_str());
    if (v.empty()) return "";
    std::string cleaned = CleanPath(v);
    std::string prefix = root;
    // The closing separator keeps a sibling out: with root "/data", "/data/x" passes but "/data2"
    // does not.
    if (prefix.empty() || (prefix.back() != '/' && prefix.back() != '\\')) prefix += kSep;
    if (cleaned.size() > prefix.size() && cleaned.compare(0, prefix.size(), prefix) == 0) return cleaned;
    return "";
  };
  return p;
}

}  // namespace quillmere::agents::guard

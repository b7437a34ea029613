#include "features/apps/apps.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/base/format.h"
#include "core/base/path_text.h"
#include "core/base/unicode.h"

namespace quillmere::apps {

namespace {

const std::set<std::string, std::less<>>& Terminals() {
  static const std::set<std::string, std::less<>> set = {
      "terminal", "gnome-terminal", "gnome-terminal-", "gnome-terminal-server", "console", "kgx", "ptyxis",
      "tilix", "kitty", "alacritty", "wezterm", "wezterm-gui", "terminator", "xterm", "uxterm", "konsole",
      "foot", "footclient", "ghostty", "warp", "tabby", "hyper", "guake", "blackbox", "black box",
      "terminology", "cool-retro-term", "lxterminal", "qterminal", "windowsterminal", "windows terminal", "wt",
      "conhost", "openconsole", "cmd", "powershell", "pwsh", "mintty"};
  return set;
}

const std::set<std::string, std::less<>>& Editors() {
  static const std::set<std::string, std::less<>> set = {
      "code", "code_code", "code-oss", "code-insiders", "codium", "vscodium", "visual studio code",
      "cursor", "windsurf", "zed", "zed-editor", "zed-preview"};
  return set;
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The last element of a "/" path, as basename gives it.
std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  if (const size_t slash = p.rfind('/'); slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

}  // namespace

bool IsUncPath(std::string_view path) {
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

std::string IconKey(std::string_view id, std::string_view path) {
  if (id.empty() || path.empty() || IsUncPath(path)) return "";
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(base::PathFromText(path), ec);
  if (ec) return "";
  const auto secs =
      std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(t)).time_since_epoch().count();
  return base::Sprintf("%s@%d", id, int64_t(secs));
}

std::array<std::string, 3> AppKeys(std::string_view id, std::string_view name, std::string_view program) {
  std::string k1 = base::ToLower(id);
  if (EndsWith(k1, ".desktop")) k1.resize(k1.size() - 8);
  if (const size_t slash = k1.find_last_of("\\/"); slash != std::string::npos) {
    k1 = k1.substr(slash + 1);
    if (EndsWith(k1, ".exe")) k1.resize(k1.size() - 4);
  } else if (const size_t bang = k1.find('!'); bang != std::string::npos) {
    // A packaged app's user model id: Microsoft.WindowsTerminal_8wekyb3d8bbwe!App.
    k1 = k1.substr(0, bang);
    k1 = k1.substr(0, k1.find('_'));
  }
  if (const size_t dot = k1.rfind('.'); dot != std::string::npos) k1 = k1.substr(dot + 1);
  if (k1.size() > 6 && k1.rfind("debian-", 0) == 0) k1 = k1.substr(7);
  return {k1, base::ToLower(name), base::ToLower(Base(program))};
}

bool IsEditor(std::string_view id, std::string_view name, std::string_view program) {
  for (const auto& k : AppKeys(id, name, program)) {
    if (Editors().count(k) != 0) return true;
  }
  return false;
}

bool IsTerminal(std::string_view id, std::string_view name, std::string_view program) {
  const auto keys = AppKeys(id, name, program);
  for (const auto& k : keys) {
    if (Editors().count(k) != 0) return false;
  }
  for (const auto& k : keys) {
    if (Terminals().count(k) != 0 || EndsWith(k, "-terminal")) return true;
  }
  return false;
}

}  // namespace quillmere::apps

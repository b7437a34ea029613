// Terminal and editor apps, told apart by three keys made from an app's id,
// its name and its process name.

#include <array>
#include <set>
#include <string>
#include <string_view>

#include "agents/focus.h"
#include "base/unicode.h"

namespace quillmere::agents {

namespace {

// The entries are lowercase because Keys lowercases before the lookup; one with a capital would
// never match.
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

std::array<std::string, 3> Keys(std::string_view app_id, std::string_view app_name, std::string_view process) {
  std::string k1 = base::ToLower(app_id);
  // Cut first, so that the last dot found further down belongs to the id itself:
  // "org.gnome.Terminal.desktop" ends as "terminal", not "desktop".
  if (EndsWith(k1, ".desktop")) k1.resize(k1.size() - 8);
  if (const size_t slash = k1.find_last_of("\\/"); slash != std::string::npos) {
    k1 = k1.substr(slash + 1);
    // A path loses its folder and then ".exe", or the dot cut below would leave just "exe":
    // "C:\Apps\WezTerm-GUI.exe" becomes "wezterm-gui".
    if (EndsWith(k1, ".exe")) k1.resize(k1.size() - 4);
  } else if (const size_t bang = k1.find('!'); bang != std::string::npos) {
    // A packaged id keeps what stands before '!' and then before '_':
    // "Some.WindowsTerminal_x1!App" gives "some.windowsterminal", and the dot cut makes it
    // "windowsterminal". Without a '_' find returns npos and the whole part stays.
    k1 = k1.substr(0, bang);
    k1 = k1.substr(0, k1.find('_'));
  }
  if (const size_t dot = k1.rfind('.'); dot != std::string::npos) k1 = k1.substr(dot + 1);
  if (k1.size() > 6 && k1.rfind("debian-", 0) == 0) k1 = k1.substr(7);
  std::string k3 = base::ToLower(process);
  if (const size_t slash = k3.rfind('/'); slash != std::string::npos) k3 = k3.substr(slash + 1);
  return {k1, base::ToLower(app_name), k3};
}

}  // namespace

bool IsEditor(std::string_view app_id, std::string_view app_name, std::string_view process) {
  for (const auto& k : Keys(app_id, app_name, process)) {
    if (Editors().count(k) != 0) return true;
  }
  return false;
}

bool IsTerminal(std::string_view app_id, std::string_view app_name, std::string_view process) {
  const auto keys = Keys(app_id, app_name, process);
  // Editors are ruled out over all three keys first, so an app with the id "code" and the process
  // "xterm" is no terminal.
  for (const auto& k : keys) {
    if (Editors().count(k) != 0) return false;
  }
  for (const auto& k : keys) {
    // The suffix takes names outside the list, such as "mate-terminal"; "gnome-terminal-server"
    // ends otherwise and has to be listed.
    if (Terminals().count(k) != 0 || (k.size() > 8 && EndsWith(k, "-terminal"))) return true;
  }
  return false;
}

}  // namespace quillmere::agents

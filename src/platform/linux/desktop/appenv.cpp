#include "platform/linux/desktop/appenv.h"

#include <algorithm>
#include <cctype>

namespace quillmere::desktop {

namespace {

constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
    {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "GNOME"},
    {"MOZ_ENABLE_WAYLAND", "1"},      {"QT_QPA_PLATFORM", "wayland;xcb"}};

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> AppEnvOf(const std::vector<std::string>& env) {
  std::vector<std::string> out = env;
  for (const auto& [name, value] : kDefaults) {
    const bool set = std::any_of(env.begin(), env.end(), [&](const std::string& e) { return NameOf(e) == name; });
    if (!set) out.push_back(std::string(name) + "=" + std::string(value));
  }
  return out;
}

std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    if (NameOf(e) == name && e.size() > name.size()) return e.substr(name.size() + 1);
  }
  return {};
}

std::string SchemeOf(std::string_view link) {
  std::string s(link.substr(0, link.find(':')));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace quillmere::desktop

#pragma once
// The environment of programs started inside the desktop session, and the
// names the session bus's activation environment is told.

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::desktop {

// The names AppEnv adds when the session's environment lacks them, and the
// table ShareAppEnv sends.
inline constexpr std::string_view kAppEnvNames[] = {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP",
                                                    "MOZ_ENABLE_WAYLAND", "QT_QPA_PLATFORM"};

// env plus each of kAppEnvNames that env does not set, with its default.
std::vector<std::string> AppEnvOf(const std::vector<std::string>& env);

// The value env gives name; empty when it gives none.
std::string EnvValue(const std::vector<std::string>& env, std::string_view name);

// The scheme of a link: the text before its first ":" in lower case, or the
// whole text when it has none.
std::string SchemeOf(std::string_view link);

}  // namespace quillmere::desktop

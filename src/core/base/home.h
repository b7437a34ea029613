#pragma once
// The user's home folder: where the agents keep their settings, sessions and
// logs, where the guard places `~`, and what the received files' folder is
// shown relative to.
//
// What `~` means is what it means to the agents the guard judges for, since a
// step is judged by the folder the agent's own shell will reach:
// - on Linux, $HOME when it is set and not empty, as the agent's shell expands
//   `~`; else the home of this user's password entry;
// - on Windows, the profile folder: USERPROFILE when it is set and not empty,
//   as the agents' runtimes read it; else the system's profile folder (the
//   known folder Profile), read as wide text so a name that isn't ASCII stays
//   that name.
// An empty path when none of these is known.

#include <filesystem>
#include <string>

namespace quillmere::base {

std::filesystem::path HomeFolder();

// An environment variable's value as UTF-8 text; "" when it is unset. On
// Windows it is read wide: the C library's getenv gives the code page's
// bytes, and folders such as APPDATA hold the user's name.
std::string EnvText(const char* name);

}  // namespace quillmere::base

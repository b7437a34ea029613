#pragma once
// Where the program's data folders are.

#include <filesystem>

namespace quillmere::store {

// The user's own data folder: "Quillmere" under the local application-data
// folder on Windows (or "AppData\Local" under the home folder when that is
// unknown); under $XDG_DATA_HOME (by default ~/.local/share) on Linux.
// Empty when no base folder is known.
std::filesystem::path UserDir();

// The Windows service's data folder: "Quillmere" under the program-data
// folder. Linux has no such service: empty there.
std::filesystem::path ServiceDir();

}  // namespace quillmere::store

#pragma once
// Which system this build is for, where a portable file's choice is only a value (a separator, a device name, a
// sentence). Behaviour that differs lives in the components' _windows and _linux files.

#include <filesystem>

namespace quillmere::base {

inline constexpr bool kWindows = std::filesystem::path::preferred_separator == '\\';

// What separates the folders of a PATH-like value.
inline constexpr char kPathListSeparator = kWindows ? ';' : ':';

// The null device, as a path a program is given.
inline constexpr const char* kNullDevice = kWindows ? "NUL" : "/dev/null";

}  // namespace quillmere::base

#pragma once
// The program's own GNOME Shell extension, carried inside the program: the
// session installs it into its private data folder at each start, so the
// shell always runs the extension of this very build.

#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::desktop {

inline constexpr std::string_view kExtensionUuid = "quillmere@vellumarbor.com";
// The shell's session mode that turns the extension on: the user's own
// settings are neither read for it nor written.
inline constexpr std::string_view kShellMode = "quillmere";

// Where the extension serves the session bus.
inline constexpr const char* kExtensionName = "com.vellumarbor.Quillmere";
inline constexpr const char* kExtensionPath = "/com/vellumarbor/Quillmere";
inline constexpr const char* kExtensionInterface = "com.vellumarbor.Quillmere.Shell";

// The extension's files: each file name and its text.
std::vector<std::pair<std::string_view, std::string_view>> ExtensionFiles();

}  // namespace quillmere::desktop

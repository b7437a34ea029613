#pragma once
// App icons of a Linux desktop: the file a desktop entry's icon name stands
// for in the freedesktop icon themes, and drawing icon files into the square
// PNGs phones show. The Windows shell makes its icons itself and never uses this.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"

namespace quillmere::apps {

inline constexpr int kIconSize = 128;

struct Icons {
  std::vector<std::string> themes;            // searched in order, "hicolor" last
  std::vector<std::filesystem::path> bases;   // icon folders, searched in order within each theme
  std::filesystem::path pixmaps = "/usr/share/pixmaps";  // the last resort

  // The icon file of a name, or of an absolute path that exists; empty when none is found.
  std::string Find(std::string_view name) const;
};

// The icon folders of an environment ("NAME=value" entries): the user's,
// the data folders' and Flatpak's.
std::vector<std::filesystem::path> IconBases(const std::vector<std::string>& env);
// The theme and those it inherits, depth first, each once and at most 11,
// read from the index of the first icon folder that has one; "hicolor" last.
std::vector<std::string> ThemeChain(const std::string& theme, const std::vector<std::filesystem::path>& bases);
// How far a size folder ("48x48", "64x64@2", "scalable") is from the wanted
// size: lower is better, an exact size is 0.
int64_t SizeScore(std::string_view folder);
// The icon name of a desktop entry's text; empty when it names none.
std::string DesktopEntryIcon(std::string_view text);

// Linux only. The icon finder of the desktop session whose environment is
// given: its theme is asked of gsettings (Adwaita when that fails).
Icons NewIcons(const std::vector<std::string>& env);
// One PNG of kIconSize square per file, in order, drawn by one gjs run in
// the environment; an entry is empty where a file could not be drawn, and
// every entry is when the run fails.
std::vector<base::Bytes> Rasterize(const std::vector<std::string>& env, const std::vector<std::string>& paths);

}  // namespace quillmere::apps

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "cmd/quillmere-host/entry.h"

namespace quillmere::cmd {

EntryPlatform CurrentPlatform() {
  EntryPlatform p;
  // The user's data folder: "Quillmere" under $XDG_DATA_HOME, by default ~/.local/share.
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  }
  if (!base.empty()) p.default_dir = (base / "Quillmere").string();
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) == 0) p.host_name = name;
  return p;
}

}  // namespace quillmere::cmd

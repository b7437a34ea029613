/*
 * Builds the user's data folder from XDG_DATA_HOME or the home folder.
 */
#include <cstdlib>
#include <filesystem>

#include "net/store/folders.h"

#include "core/base/home.h"

namespace quillmere::store {

std::filesystem::path UserDir() {
  std::filesystem::path base;
  // Only an absolute value counts: an empty one starts with NUL, so it falls through to the home
  // folder.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const std::filesystem::path home = base::HomeFolder(); !home.empty()) {
    base = home / ".local" / "share";
  }
  return base.empty() ? base : base / "Quillmere";
}

std::filesystem::path ServiceDir() { return {}; }

}  // namespace quillmere::store

#include <cstdlib>
#include <filesystem>

#include "net/store/folders.h"

namespace quillmere::store {

std::filesystem::path UserDir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base.empty() ? base : base / "Quillmere";
}

std::filesystem::path ServiceDir() { return {}; }

}  // namespace quillmere::store

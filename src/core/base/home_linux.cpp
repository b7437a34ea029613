/*
 * Finds the home folder from HOME or the password entry, and reads environment variables as text.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/base/home.h"

namespace quillmere::base {

std::filesystem::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw;
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  // A user without an entry yields 0 with out null, so both are checked.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr || out->pw_dir == nullptr) {
    return {};
  }
  return out->pw_dir;
}

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace quillmere::base

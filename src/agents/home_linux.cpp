/*
 * Reads HOME; an unset variable gives "", never a null pointer.
 */
#include <cstdlib>

#include "agents/home.h"

namespace quillmere::agents {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

}  // namespace quillmere::agents

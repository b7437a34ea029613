#include <cstdlib>

#include "core/proc/proc.h"

extern char** environ;

namespace quillmere::proc {

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace quillmere::proc

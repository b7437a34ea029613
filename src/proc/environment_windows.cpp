#include <cstdlib>

#include "proc/proc.h"

namespace quillmere::proc {

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = _environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace quillmere::proc

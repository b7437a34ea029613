/*
 * Trims a given set of characters off both ends; text wholly of that set gives an empty view.
 */
#include "core/base/ascii.h"

namespace quillmere::base {

std::string_view TrimAscii(std::string_view s, std::string_view set) {
  const size_t first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return s.substr(s.size());
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

}  // namespace quillmere::base

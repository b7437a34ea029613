/*
 * Turns byte counts and counted nouns into text for sentences, both through Sprintf.
 */
#include "core/base/for_people.h"

#include <iterator>

#include "core/base/format.h"

namespace quillmere::base {

std::string BytesForPeople(double bytes) {
  if (bytes < 1000) return Sprintf("%d bytes", int64_t(bytes < 0 ? 0 : bytes));
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  // Unit 0 is already KB, so 4.2e9 becomes 4.2e6 here, then 4200 and 4.2 in the loop: "4.2 GB".
  double v = bytes / 1000;
  size_t unit = 0;
  // 999.95 KB would print as 1000.0 KB: it is 1.0 MB.
  while (v >= 999.95 && unit + 1 < std::size(kUnits)) {
    v /= 1000;
    ++unit;
  }
  return Sprintf("%.1f %s", v, kUnits[unit]);
}

std::string Counted(int64_t n, std::string_view one, std::string_view many) {
  return Sprintf("%d %s", n, n == 1 ? one : many);
}

}  // namespace quillmere::base

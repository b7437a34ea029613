// On Windows the process's local zone is the system's (asked for each offset),
// and named zones come from the program's own copy of the IANA database,
// built in from the build machine's tzdata.

#include <algorithm>
#include <string_view>

#include "agents/limits/zone.h"
#include "core/base/clock.h"

namespace quillmere::agents::limits {

namespace embedded {
struct Entry {
  std::string_view name;
  std::string_view data;
};
extern const Entry kZones[];
extern const size_t kZoneCount;
}  // namespace embedded

namespace internal {
std::optional<std::string> EmbeddedZone(const std::string& name) {
  for (size_t i = 0; i < embedded::kZoneCount; ++i) {
    if (embedded::kZones[i].name == name) return std::string(embedded::kZones[i].data);
  }
  return std::nullopt;
}
}  // namespace internal

ZonePtr ProcessZone() {
  static const ZonePtr zone = Zone::FromSystem([](int64_t t) { return base::UtcOffsetSeconds(t); }, "Local");
  return zone;
}

}  // namespace quillmere::agents::limits

// The local zone of a Linux process: TZ as the C library reads it, else
// /etc/localtime; the system's database serves every named zone.

#include <cstdlib>

#include "agents/limits/zone.h"
#include "core/base/files.h"

namespace quillmere::agents::limits {

namespace internal {
std::optional<std::string> EmbeddedZone(const std::string&) { return std::nullopt; }
}  // namespace internal

ZonePtr ProcessZone() {
  static const ZonePtr zone = []() -> ZonePtr {
    const char* tz = std::getenv("TZ");
    std::string value = tz == nullptr ? ":/etc/localtime" : tz;
    if (value.empty()) return Zone::Utc();
    if (value[0] == ':') value.erase(0, 1);
    std::string path = value;
    if (value.empty() || value[0] != '/') path = "/usr/share/zoneinfo/" + value;
    if (ValidZoneName(value) || value[0] == '/') {
      if (auto data = base::ReadFile(path)) {
        if (auto z = Zone::Parse(*data, "Local")) return *z;
      }
    }
    if (auto rule = ParseTzRule(value)) return Zone::FromRule(*rule, "Local");
    return Zone::Utc();
  }();
  return zone;
}

}  // namespace quillmere::agents::limits

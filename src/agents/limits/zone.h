#pragma once
// Time zones for reading the agents' clock wordings: a reader of TZif zone
// data (RFC 8536, with the version 2+ footer rule for times past the last
// transition), the local zone that follows the system's zone file, and named
// zones looked up in the IANA database (the system's, or on Windows the copy
// built into the program).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"

namespace quillmere::agents::limits {

struct Civil {
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int offset = 0;  // seconds east of UTC
  bool dst = false;
};

// A POSIX TZ rule: the zone's rule for times past its data.
struct TzRule {
  struct Date {
    char kind = 0;  // 'J' (1-365, no Feb 29), 'D' (0-365), 'M' (month.week.day)
    int day = 0, week = 0, month = 0;
    int64_t time = 7200;  // seconds of local time
  };
  int std_offset = 0, dst_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  Date start, end;
};
std::optional<TzRule> ParseTzRule(std::string_view text);

class Zone {
 public:
  // TZif data read whole; fails on data that is not TZif.
  static base::Result<std::shared_ptr<const Zone>> Parse(std::string_view data, std::string name);
  static std::shared_ptr<const Zone> FromRule(const TzRule& rule, std::string name);
  static std::shared_ptr<const Zone> Utc();
  // A zone that asks the system for its offsets (the process's local zone where
  // there is no zone file to read).
  static std::shared_ptr<const Zone> FromSystem(std::function<int(int64_t)> offset_at, std::string name);

  const std::string& Name() const { return name_; }
  // Seconds east of UTC at the Unix time, and whether it is summer time.
  std::pair<int, bool> OffsetAt(int64_t unix_seconds) const;
  Civil At(int64_t unix_seconds) const;
  // The Unix time of a local date and time; in a gap or overlap, one of the
  // offsets around it.
  int64_t Unix(int64_t year, int month, int day, int hour, int minute, int second) const;

 private:
  struct Type {
    int offset = 0;
    bool dst = false;
  };
  std::string name_;
  std::vector<int64_t> times_;
  std::vector<uint8_t> index_;
  std::vector<Type> types_;
  std::optional<TzRule> rule_;
  std::function<int(int64_t)> system_;
};
using ZonePtr = std::shared_ptr<const Zone>;

int64_t DaysFromCivil(int64_t y, int m, int d);
Civil CivilFromUnix(int64_t unix_seconds);
bool IsLeap(int64_t y);

// The process's local zone: the system's, read once per process.
ZonePtr ProcessZone();
// Whether a zone name from outside may be looked up at all: parts of
// [A-Za-z0-9_+-] joined by "/", none empty, no leading "/".
bool ValidZoneName(std::string_view name);
// A named zone from the IANA database, or none; answers are remembered.
ZonePtr IanaZone(const std::string& name);
// Whether the name exists, spelled exactly so, in the zone database folders
// (true when no folder exists).
bool ZoneFile(std::string_view name);

struct ZoneStamp {
  std::string link;
  int64_t size = 0;
  int64_t mod = 0;
  bool operator==(const ZoneStamp&) const = default;
};
base::Result<ZoneStamp> LookZoneFile(const std::string& path);
base::Result<ZonePtr> LoadZoneFile(const std::string& path);

// The local zone, following the zone file it came from.
class LocalZone {
 public:
  LocalZone(std::string value, bool set);
  ZonePtr Now();
  const std::string& Path() const { return path_; }

  std::function<base::Result<ZoneStamp>(const std::string&)> look = LookZoneFile;
  std::function<base::Result<ZonePtr>(const std::string&)> load = LoadZoneFile;

 private:
  std::string path_;
  std::optional<ZoneStamp> stamp_;
  ZonePtr loc_;
};

namespace internal {
// The platform's database: the data of a named zone, or nothing.
std::optional<std::string> ZoneData(const std::string& name);
// The database folders that exist here, in order.
std::vector<std::string> ZoneFolders();
// The program's own copy of a zone's data (Windows), or nothing.
std::optional<std::string> EmbeddedZone(const std::string& name);
}  // namespace internal

}  // namespace quillmere::agents::limits

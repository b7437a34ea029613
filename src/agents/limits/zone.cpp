/*
 * Turns Unix times into local dates and back, using TZif bytes, a POSIX TZ rule or a function that
 * gives offsets. A Zone is not changed once built; OffsetAt picks the offset, and At and Unix rest
 * on it and on the day-count arithmetic at the top. IanaZone checks a name, looks for its file and
 * keeps the answer in a cache behind a mutex. LocalZone starts from ProcessZone and loads its file
 * again when the file's stamp changes; that state has no lock, so calls to Now must not overlap.
 */
#include "agents/limits/zone.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/base/files.h"
#include "core/base/path_text.h"

namespace quillmere::agents::limits {

namespace fs = std::filesystem;

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Counts years from March, so that the leap day comes last, in eras of 400 years with 146097 days
// each. 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01 the year becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 gives 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

namespace {

// Rounds down where C++ division rounds towards zero: -1 over 86400 gives -1, so the second before
// the epoch falls on 1969-12-31 at 23:59:59.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void CivilDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

int DaysIn(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The Unix time (UTC midnight) of a rule's date in a year, plus its time.
int64_t RuleDate(const TzRule::Date& d, int64_t year) {
  int64_t day;  // days since the epoch
  const int64_t jan1 = DaysFromCivil(year, 1, 1);
  switch (d.kind) {
    case 'J':
      // Day 60 is 1 March whatever the year, so a leap year needs one more day from there on.
      day = jan1 + d.day - 1 + (IsLeap(year) && d.day >= 60 ? 1 : 0);
      break;
    case 'D':
      day = jan1 + d.day;
      break;
    default: {
      const int64_t first = DaysFromCivil(year, d.month, 1);
      // 11 is Thursday's 4 plus 7, which keeps the sum positive before 1970, where first % 7 can
      // be -6.
      const int wday = int(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
      int64_t dd = (d.day - wday + 7) % 7;           // first such weekday, from day 0
      // Week 5 means the last such weekday, so the loop steps back while the date lies past the
      // month. M10.5.0 in 2024: the 1st is a Tuesday, dd is 5 + 28 = 33, then 26, which is 27
      // October.
      dd += int64_t(d.week - 1) * 7;
      while (dd >= DaysIn(year, d.month)) dd -= 7;
      day = first + dd;
    }
  }
  return day * 86400 + d.time;
}

// A cursor over the rule text. Its methods move i past what they read and return false on bad
// text, where i may be left midway, so ParseTzRule gives up at the first false.
struct RuleParser {
  std::string_view s;
  size_t i = 0;
  bool Done() const { return i >= s.size(); }
  char Peek() const { return Done() ? 0 : s[i]; }

  bool Name() {
    if (Peek() == '<') {
      const size_t end = s.find('>', i);
      if (end == std::string_view::npos || end - i < 4) return false;
      i = end + 1;
      return true;
    }
    const size_t start = i;
    while (!Done() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    return i - start >= 3;
  }
  bool Num(int64_t& out, int max) {
    const size_t start = i;
    int64_t n = 0;
    while (!Done() && s[i] >= '0' && s[i] <= '9') {
      n = n * 10 + (s[i] - '0');
      if (n > 100000) return false;
      ++i;
    }
    if (i == start || n > max) return false;
    out = n;
    return true;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  bool Time(int64_t& out, int max_hours) {
    int64_t sign = 1;
    if (Peek() == '+' || Peek() == '-') sign = s[i++] == '-' ? -1 : 1;
    int64_t h = 0, m = 0, sec = 0;
    if (!Num(h, max_hours)) return false;
    if (Peek() == ':') {
      ++i;
      if (!Num(m, 59)) return false;
      if (Peek() == ':') {
        ++i;
        if (!Num(sec, 59)) return false;
      }
    }
    out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
  bool Date(TzRule::Date& d) {
    int64_t a = 0, b = 0, c = 0;
    if (Peek() == 'J') {
      ++i;
      if (!Num(a, 365) || a < 1) return false;
      d.kind = 'J';
      d.day = int(a);
    } else if (Peek() == 'M') {
      ++i;
      if (!Num(a, 12) || a < 1 || Peek() != '.') return false;
      ++i;
      if (!Num(b, 5) || b < 1 || Peek() != '.') return false;
      ++i;
      if (!Num(c, 6)) return false;
      d.kind = 'M';
      d.month = int(a);
      d.week = int(b);
      d.day = int(c);
    } else {
      if (!Num(a, 365)) return false;
      d.kind = 'D';
      d.day = int(a);
    }
    d.time = 7200;
    if (Peek() == '/') {
      ++i;
      if (!Time(d.time, 167)) return false;
    }
    return true;
  }
};

}  // namespace

Civil CivilFromUnix(int64_t t) {
  Civil c;
  const int64_t days = FloorDiv(t, 86400);
  const int64_t secs = t - days * 86400;
  CivilDays(days, c.year, c.month, c.day);
  c.hour = int(secs / 3600);
  c.minute = int(secs / 60 % 60);
  c.second = int(secs % 60);
  return c;
}

std::optional<TzRule> ParseTzRule(std::string_view text) {
  RuleParser p{text};
  TzRule r;
  int64_t off = 0;
  if (!p.Name() || !p.Time(off, 24)) return std::nullopt;
  // POSIX counts offsets as positive west of Greenwich, the reverse of the fields here: EST5 reads
  // as 18000 and is kept as -18000.
  r.std_offset = int(-off);
  if (p.Done()) return r;
  if (!p.Name()) return std::nullopt;
  r.has_dst = true;
  r.dst_offset = r.std_offset + 3600;
  if (p.Peek() != ',' && !p.Done()) {
    if (!p.Time(off, 24)) return std::nullopt;
    r.dst_offset = int(-off);
  }
  if (p.Done()) {
    // The POSIX default rule.
    r.start = {'M', 0, 2, 3, 7200};
    // The values follow the order of Date's fields, day before week before month: the first Sunday
    // in November, and above it the second in March.
    r.end = {'M', 0, 1, 11, 7200};
    return r;
  }
  if (p.Peek() != ',') return std::nullopt;
  ++p.i;
  if (!p.Date(r.start) || p.Peek() != ',') return std::nullopt;
  ++p.i;
  if (!p.Date(r.end) || !p.Done()) return std::nullopt;
  return r;
}

namespace {

// The start of summer time is given in standard time and its end in summer time, so each takes off
// a different offset. For EST5EDT,M3.2.0,M11.1.0 in 2024, summer runs from 10 March 07:00 UTC to 3
// November 06:00 UTC. In the southern half of the world the start comes after the end within a
// year, and summer is then what lies outside end to start.
std::pair<int, bool> RuleOffset(const TzRule& r, int64_t t) {
  if (!r.has_dst) return {r.std_offset, false};
  const int64_t year = CivilFromUnix(t).year;
  const int64_t start = RuleDate(r.start, year) - r.std_offset;
  const int64_t end = RuleDate(r.end, year) - r.dst_offset;
  const bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return dst ? std::pair{r.dst_offset, true} : std::pair{r.std_offset, false};
}

struct Bytes {
  std::string_view d;
  size_t i = 0;
  bool Need(size_t n) const { return i + n <= d.size(); }
  uint32_t U32() {
    const auto* p = reinterpret_cast<const uint8_t*>(d.data() + i);
    i += 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  int64_t I64() {
    const uint64_t hi = U32(), lo = U32();
    return static_cast<int64_t>(hi << 32 | lo);
  }
};

}  // namespace

// Reads a version 1 body with 4-byte times; for later versions it skips that body and reads the
// second one, with 8-byte times and the footer rule. U32 and I64 check no lengths, so Need has to
// cover each block before it is read.
base::Result<ZonePtr> Zone::Parse(std::string_view data, std::string name) {
  const auto bad = [] { return base::Fail("not TZif zone data"); };
  Bytes b{data};
  struct Counts {
    uint32_t isut, isstd, leap, time, type, chars;
  };
  const auto header = [&](Counts& c, char& version) {
    if (!b.Need(44) || b.d.substr(b.i, 4) != "TZif") return false;
    version = b.d[b.i + 4];
    b.i += 20;
    // Braces fix the order of the calls to that of the fields, which is the order in the header.
    c = {b.U32(), b.U32(), b.U32(), b.U32(), b.U32(), b.U32()};
    // OffsetAt needs at least one type, and a one-byte index can name no more than 256. The other
    // limits bound the sizes summed below.
    return c.type >= 1 && c.type <= 256 && c.time < (1u << 20) && c.chars < (1u << 16) && c.leap < (1u << 16) &&
           (c.isut == 0 || c.isut == c.type) && (c.isstd == 0 || c.isstd == c.type);
  };
  Counts c{};
  char version = 0;
  if (!header(c, version)) return bad();
  size_t width = 4;
  if (version >= '2') {
    const size_t v1 = size_t(c.time) * 5 + size_t(c.type) * 6 + c.chars + size_t(c.leap) * 8 + c.isstd + c.isut;
    if (!b.Need(v1)) return bad();
    b.i += v1;
    if (!header(c, version)) return bad();
    width = 8;
  }
  const size_t body = size_t(c.time) * (width + 1) + size_t(c.type) * 6 + c.chars + size_t(c.leap) * (width + 4) +
                      c.isstd + c.isut;
  if (!b.Need(body)) return bad();
  auto z = std::shared_ptr<Zone>(new Zone());
  z->name_ = std::move(name);
  z->times_.resize(c.time);
  for (auto& t : z->times_) t = width == 8 ? b.I64() : int64_t(int32_t(b.U32()));
  z->index_.resize(c.time);
  for (auto& x : z->index_) {
    x = uint8_t(b.d[b.i++]);
    // Checked here so that OffsetAt can use the index as it is.
    if (x >= c.type) return bad();
  }
  z->types_.resize(c.type);
  for (auto& t : z->types_) {
    t.offset = int32_t(b.U32());
    t.dst = b.d[b.i] != 0;
    b.i += 2;
  }
  b.i += c.chars + size_t(c.leap) * (width + 4) + c.isstd + c.isut;
  // The footer is a rule between two newlines. If it is absent, empty or does not parse, rule_
  // stays empty and the zone is still returned.
  if (width == 8 && b.Need(2) && b.d[b.i] == '\n') {
    const size_t end = b.d.find('\n', b.i + 1);
    if (end != std::string_view::npos && end > b.i + 1) {
      z->rule_ = ParseTzRule(b.d.substr(b.i + 1, end - b.i - 1));
    }
  }
  return ZonePtr(z);
}

ZonePtr Zone::FromRule(const TzRule& rule, std::string name) {
  auto z = std::shared_ptr<Zone>(new Zone());
  z->name_ = std::move(name);
  z->types_.push_back({rule.std_offset, false});
  z->rule_ = rule;
  return z;
}

ZonePtr Zone::Utc() {
  static const ZonePtr utc = [] {
    auto z = std::shared_ptr<Zone>(new Zone());
    z->name_ = "UTC";
    z->types_.push_back({0, false});
    return z;
  }();
  return utc;
}

// types_ stays empty here, so OffsetAt must turn to system_ before it looks at the tables.
ZonePtr Zone::FromSystem(std::function<int(int64_t)> offset_at, std::string name) {
  auto z = std::shared_ptr<Zone>(new Zone());
  z->name_ = std::move(name);
  z->system_ = std::move(offset_at);
  return z;
}

// Before the first transition the first type holds; from the last one on the rule does, if there
// is one. A time equal to a transition already gets the new type, since upper_bound finds the
// first entry after it. Taking 1 off cannot wrap round, because t is at or past the first entry by
// then.
std::pair<int, bool> Zone::OffsetAt(int64_t t) const {
  if (system_) return {system_(t), false};
  if (times_.empty() || t < times_.front()) {
    if (times_.empty() && rule_) return RuleOffset(*rule_, t);
    return {types_[0].offset, types_[0].dst};
  }
  if (t >= times_.back() && rule_) return RuleOffset(*rule_, t);
  const size_t i = size_t(std::upper_bound(times_.begin(), times_.end(), t) - times_.begin()) - 1;
  const Type& type = types_[index_[i]];
  return {type.offset, type.dst};
}

Civil Zone::At(int64_t t) const {
  const auto [offset, dst] = OffsetAt(t);
  Civil c = CivilFromUnix(t + offset);
  c.offset = offset;
  c.dst = dst;
  return c;
}

int64_t Zone::Unix(int64_t year, int month, int day, int hour, int minute, int second) const {
  // Normalise the month so that days past its end roll over.
  const int64_t local = DaysFromCivil(year, month, 1) * 86400 + int64_t(day - 1) * 86400 + hour * 3600 +
                        minute * 60 + second;
  // The offset in force at the local time read as UTC, then checked once.
  int offset = OffsetAt(local).first;
  const int64_t utc = local - offset;
  const int again = OffsetAt(utc).first;
  // The first guess can fall across a change. New York, 2024-03-10 03:30: -5 h gives 08:30 UTC,
  // where -4 h holds, and 07:30 UTC agrees with -4 h, so that is returned. For 02:30, which the
  // clocks skip, the second try gives 06:30 UTC, where -5 h holds, so the first result, 07:30 UTC,
  // stays.
  if (again != offset) {
    const int64_t other = local - again;
    if (OffsetAt(other).first == again) return other;
  }
  return utc;
}

// part counts the characters since the last slash, which catches doubled slashes; one at the end
// has no later slash to reveal it and is refused up front. Dots are not accepted, so no part can
// be "..".
bool ValidZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  size_t part = 0;
  for (char ch : name) {
    if (ch == '/') {
      if (part == 0) return false;
      part = 0;
      continue;
    }
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    ch == '+' || ch == '-';
    if (!ok) return false;
    ++part;
  }
  return true;
}

namespace {

// Lists the folder rather than testing the path, because a file system that ignores case would
// accept a wrong spelling. A folder that cannot be opened gives false.
bool HasEntry(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (base::PathText(it->path().filename()) == name) return true;
  }
  return false;
}

}  // namespace

namespace internal {

std::vector<std::string> ZoneFolders() {
  static const char* kFolders[] = {"/usr/share/zoneinfo", "/var/db/timezone/zoneinfo", "/usr/share/lib/zoneinfo",
                                   "/usr/lib/locale/TZ", "/etc/zoneinfo"};
  std::vector<std::string> out;
  for (const char* f : kFolders) {
    std::error_code ec;
    if (fs::is_directory(base::PathFromText(f), ec)) out.emplace_back(f);
  }
  return out;
}

std::optional<std::string> ZoneData(const std::string& name) {
  for (const auto& folder : ZoneFolders()) {
    if (auto data = base::ReadFile(base::PathFromText(folder) / base::PathFromText(name))) return std::move(*data);
  }
  return EmbeddedZone(name);
}

}  // namespace internal

bool ZoneFile(std::string_view name) {
  const auto folders = internal::ZoneFolders();
  // With no folder there is nothing to check against, and the lookup can still reach EmbeddedZone.
  if (folders.empty()) return true;
  for (const auto& folder : folders) {
    fs::path at = base::PathFromText(folder);
    bool found = true;
    size_t start = 0;
    for (;;) {
      const size_t end = name.find('/', start);
      const std::string part(name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (!HasEntry(at, part)) {
        found = false;
        break;
      }
      at /= base::PathFromText(part);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    std::error_code ec;
    if (found && fs::exists(at, ec) && !fs::is_directory(at, ec)) return true;
  }
  return false;
}

// The lock is not held while files are read, so two threads may load the same name at once; the
// later store replaces the earlier and both zones stay valid. Failures are remembered as null, so
// a file added afterwards is not seen for a name that has already failed.
ZonePtr IanaZone(const std::string& name) {
  static std::mutex mu;
  static std::unordered_map<std::string, ZonePtr> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  ZonePtr zone;
  // Nothing outside the database's own spelling of names reaches a file.
  if (name == "UTC") {
    zone = Zone::Utc();
  } else if (ValidZoneName(name) && name[0] >= 'A' && name[0] <= 'Z' && name != "Local" && ZoneFile(name)) {
    if (auto data = internal::ZoneData(name)) {
      if (auto z = Zone::Parse(*data, name)) zone = *z;
    }
  }
  std::lock_guard lock(mu);
  cache[name] = zone;
  return zone;
}

// fs::status follows links, so size and time are those of the target, while link holds where the
// path itself points. A link turned to another zone thus changes the stamp even if size and time
// agree.
base::Result<ZoneStamp> LookZoneFile(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(base::PathFromText(path), ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "stat", path));
  ZoneStamp s;
  if (fs::is_regular_file(st)) {
    s.size = int64_t(fs::file_size(base::PathFromText(path), ec));
    if (ec) return base::Fail(base::Error::FromSystem(ec, "stat", path));
  }
  s.mod = int64_t(fs::last_write_time(base::PathFromText(path), ec).time_since_epoch().count());
  if (ec) return base::Fail(base::Error::FromSystem(ec, "stat", path));
  std::error_code lec;
  if (fs::is_symlink(fs::symlink_status(base::PathFromText(path), lec))) s.link = base::PathText(fs::read_symlink(base::PathFromText(path), lec));
  return s;
}

base::Result<ZonePtr> LoadZoneFile(const std::string& path) {
  auto data = base::ReadFile(base::PathFromText(path));
  if (!data) return base::Fail(data.error());
  return Zone::Parse(*data, "Local");
}

// Only an unset TZ or an absolute path gives a file to follow; other values leave path_ empty and
// the zone fixed at ProcessZone.
LocalZone::LocalZone(std::string value, bool set) : loc_(ProcessZone()) {
  if (!value.empty() && value[0] == ':') value.erase(0, 1);
  if (!set) {
    path_ = "/etc/localtime";
  } else if (!value.empty() && value[0] == '/') {
    path_ = value;
  }
}

ZonePtr LocalZone::Now() {
  if (path_.empty()) return loc_;
  // Looking comes before loading: if the file is replaced in between, the stamp kept is the older
  // one and the next call loads again.
  auto st = look(path_);
  if (!st) return loc_;
  if (stamp_ && *stamp_ == *st) return loc_;
  auto z = load(path_);
  // On failure the old stamp stays too, so the next call still sees a difference and tries again.
  if (z) {
    loc_ = *z;
    stamp_ = *st;
  }
  return loc_;
}

}  // namespace quillmere::agents::limits

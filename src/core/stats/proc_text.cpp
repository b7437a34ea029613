/*
 * Turns the text of Linux system files into numbers, names and JSON sections, without opening a
 * file itself. The parsers cut the text into lines, split those into fields and pick fields by
 * position or key. Lines that don't fit are mostly skipped, while the parsers of a single record
 * or list give nullopt. LinuxIdentity and LinuxPower work one step later, on values already read,
 * and build the JSON from them. No state is kept between calls.
 */
#include "core/stats/proc_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "core/base/ascii.h"
#include "core/base/fields.h"
#include "core/stats/sampler.h"
#include "core/stats/windows_layouts.h"

namespace quillmere::stats {

namespace {

using base::Fields;
using base::ParseNumber;

// Calls f with each line, without its newline, so a return inside the callback only skips to the
// next line. The views point into text.
template <class F>
void Lines(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    f(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
}

}  // namespace

TickList ParseProcStat(std::string_view text, int64_t ticks_per_second) {
  // Guards the division below; an unknown tick rate gives an empty list.
  if (ticks_per_second <= 0) return {};
  // At 100 ticks a second a tick is 10,000,000 / 100 = 100,000 units.
  const uint64_t unit = uint64_t(10'000'000 / ticks_per_second);  // 100-ns units per tick
  TickList list(1);
  Lines(text, [&](std::string_view line) {
    const auto f = Fields(line);
    // The total line, plain "cpu", has a first field of just three characters and is passed over;
    // entry 0 is summed from the numbered lines instead. At least four counters are needed, and
    // slots the line doesn't reach stay zero.
    if (f.size() < 5 || f[0].size() <= 3 || f[0].substr(0, 3) != "cpu") return;
    int n;
    // The number is only checked, not used as an index: if cpu1 is absent, cpu2 becomes entry 1.
    if (!ParseNumber(f[0].substr(3), n)) return;
    // user nice system idle iowait irq softirq steal: the sampler's eight slots.
    Ticks t{};
    for (size_t i = 0; i < t.size() && i + 1 < f.size(); i++) {
      uint64_t v = 0;
      if (!ParseNumber(f[i + 1], v)) return;
      t[i] = v * unit;
    }
    // Added only after the whole line has parsed, so a bad line leaves the sum untouched.
    for (size_t i = 0; i < t.size(); i++) list[0][i] += t[i];
    list.push_back(t);
  });
  // Only the sum entry is there, so no processor line was found.
  if (list.size() == 1) return {};
  return list;
}

std::optional<PidStat> ParsePidStat(std::string_view text) {
  const size_t open = text.find('(');
  // The last parenthesis ends the name, since the name itself may hold some: "4242 (tmux: server
  // (1)) S" gives "tmux: server (1)".
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  PidStat s;
  const auto head = Fields(text.substr(0, open));
  if (head.size() != 1 || !ParseNumber(head[0], s.pid)) return std::nullopt;
  s.name = std::string(text.substr(open + 1, close - open - 1));
  // Fields from the third on: state, ppid, ... utime (14), stime (15), ... starttime (22).
  const auto f = Fields(text.substr(close + 1));
  // Counting restarts after the name, so field N of the file is f[N - 3]: utime (14) is f[11] and
  // starttime (22) is f[19], which is why 20 fields are needed.
  if (f.size() < 20) return std::nullopt;
  if (!ParseNumber(f[1], s.ppid) || !ParseNumber(f[11], s.user) || !ParseNumber(f[12], s.kernel) || !ParseNumber(f[19], s.start)) {
    return std::nullopt;
  }
  return s;
}

std::optional<Statm> ParseStatm(std::string_view text) {
  const auto f = Fields(text.substr(0, text.find('\n')));
  Statm s;
  // f[0] is the total program size, which isn't kept.
  if (f.size() < 3 || !ParseNumber(f[1], s.resident) || !ParseNumber(f[2], s.shared)) return std::nullopt;
  return s;
}

std::map<std::string, uint64_t> ParseMeminfo(std::string_view text) {
  std::map<std::string, uint64_t> values;
  Lines(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto f = Fields(line.substr(colon + 1));
    uint64_t v = 0;
    if (f.empty() || !ParseNumber(f[0], v)) return;
    // Only values marked kB are scaled; counts such as HugePages_Total carry no unit and stay as
    // they are.
    if (f.size() > 1 && f[1] == "kB") v *= 1024;
    values[std::string(line.substr(0, colon))] = v;
  });
  return values;
}

std::map<std::string, DiskBytes> ParseDiskstats(std::string_view text) {
  std::map<std::string, DiskBytes> disks;
  Lines(text, [&](std::string_view line) {
    // major minor name reads merged sectors-read ms writes merged sectors-written ...
    const auto f = Fields(line);
    uint64_t read = 0, written = 0;
    // Lines too short to reach the sectors written, f[9], are left out.
    if (f.size() < 10 || !ParseNumber(f[5], read) || !ParseNumber(f[9], written)) return;
    disks[std::string(f[2])] = {read * 512, written * 512};  // sectors are always 512 bytes here
  });
  return disks;
}

// Empty text gives an empty set, while one bad part makes the whole result nullopt.
std::optional<std::set<int>> ParseCpuList(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::set<int> cpus;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const size_t dash = part.find('-');
    int from = 0, to = 0;
    if (dash == std::string_view::npos) {
      if (!ParseNumber(part, from)) return std::nullopt;
      to = from;
    } else if (!ParseNumber(part.substr(0, dash), from) || !ParseNumber(part.substr(dash + 1), to) || to < from ||
               to - from > 65536) {
      return std::nullopt;
    }
    for (int i = from; i <= to; i++) cpus.insert(i);
  }
  return cpus;
}

std::string UnescapeLabel(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    unsigned v = 0;
    // Both hex digits must be inside the name; otherwise the backslash is copied as an ordinary
    // character. For "\x20" the loop adds one space and moves on four characters.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
        ParseNumber(name.substr(i + 2, 2), v, 16)) {
      out += char(v);
      i += 3;
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace quillmere::stats

namespace quillmere::stats {

namespace {

// An overload of the Lines above, told apart by its argument count, for callers that want to break
// off or return from the loop. The views point into text, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < text.size();) {
    // The last line may lack a newline; its end is then the end of the text.
    const size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string ParseOsRelease(std::string_view text) {
  // The file is shell assignments: a later one stands.
  std::string_view v;
  for (std::string_view line : Lines(text)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // Trimmed before the quotes are looked at, because a carriage return at the end would hide the
    // closing one.
    v = base::TrimAscii(line.substr(12));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

std::string ParseCpuModel(std::string_view text) {
  // The keys are the outer loop, so a "model name" anywhere in the text wins over an earlier
  // "Model".
  for (const char* key : {"model name", "Model"}) {
    for (std::string_view line : Lines(text)) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || base::TrimAscii(line.substr(0, colon)) != key) continue;
      return std::string(base::TrimAscii(line.substr(colon + 1)));
    }
  }
  return {};
}

std::string ParseDefaultRoute(std::string_view text) {
  std::string best;
  long best_metric = 0;
  for (std::string_view line : Lines(text)) {
    const auto f = Fields(line);
    // A default route has an all-zero destination, and the metric is the seventh field.
    if (f.size() < 7 || f[1] != "00000000" || f[0] == "Iface") continue;
    long metric = 0;
    if (std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric).ec != std::errc()) continue;
    // Strictly lower, so the first of several routes with an equal metric stays.
    if (best.empty() || metric < best_metric) {
      best = std::string(f[0]);
      best_metric = metric;
    }
  }
  return best;
}

std::optional<int> ParseWirelessLevel(std::string_view text, std::string_view iface) {
  for (std::string_view line : Lines(text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || base::TrimAscii(line.substr(0, colon)) != iface) continue;
    const auto f = Fields(line.substr(colon + 1));
    if (f.size() < 3) return std::nullopt;
    // After the colon come status, link quality and level, for example "0000 54. -56.".
    std::string_view level = f[2];
    if (!level.empty() && level.back() == '.') level.remove_suffix(1);
    int v = 0;
    if (std::from_chars(level.data(), level.data() + level.size(), v).ec != std::errc()) return std::nullopt;
    // A level in dBm is expected to be negative; zero or above is taken as no reading.
    return v < 0 ? std::optional<int>(v) : std::nullopt;
  }
  return std::nullopt;
}

base::Json LinuxIdentity(const LinuxNames& n) {
  // Reuses the Windows rules for choosing and tidying names by passing the Linux values under the
  // Windows value names. What is particular to Windows in the result is replaced below.
  base::Json id = win::Identity({{"SystemManufacturer", n.vendor},
                                 {"SystemProductName", n.product},
                                 {"SystemVersion", n.version},
                                 {"ProcessorNameString", n.cpu}},
                                0);
  if (id["model"] == "Windows PC") id["model"] = "Linux PC";
  // Removed first, so that no "os" is reported when the release name is unknown.
  id.erase("os");
  if (!n.os.empty()) id["os"] = n.os;
  if (!n.kernel.empty()) id["build"] = n.kernel;
  return id;
}

}  // namespace quillmere::stats

namespace quillmere::stats {

namespace {

// A missing file and one that doesn't start with a number both give nullopt, so callers choose
// their own default.
std::optional<int64_t> Number(const Supply& s, const char* name) {
  const auto it = s.values.find(name);
  if (it == s.values.end()) return std::nullopt;
  int64_t v = 0;
  const auto& t = it->second;
  if (std::from_chars(t.data(), t.data() + t.size(), v).ec != std::errc()) return std::nullopt;
  return v;
}

std::string Word(const Supply& s, const char* name) {
  const auto it = s.values.find(name);
  return it == s.values.end() ? std::string() : it->second;
}

}  // namespace

// Sections are filled in as far as the values allow, and a key whose value is unknown is left out
// rather than set to zero.
base::Json LinuxPower(const std::vector<Supply>& supplies, const std::vector<double>& temps) {
  base::Json power = base::Json::object();
  double hottest = 0;
  for (double t : temps) {
    // Readings outside 5 to 130 °C are ignored as implausible. If none remain, hottest stays 0:
    // the state is then "nominal" and no temperature is given.
    if (t >= 5 && t <= 130) hottest = std::max(hottest, t);
  }
  if (!temps.empty()) {
    power["thermal"] = hottest >= 100 ? "critical" : hottest >= 93 ? "serious" : hottest >= 83 ? "fair" : "nominal";
    if (hottest > 0) power["temps"] = base::Json{{"cpu", Round1(hottest)}};
  }
  const Supply* battery = nullptr;
  bool mains_seen = false, mains_online = false;
  for (const auto& s : supplies) {
    // The first battery that is present is used, and one without a "present" file counts as
    // present. Scope "Device" marks the battery of a peripheral such as a mouse, which says
    // nothing about the computer's own power.
    if (s.type == "Battery" && Number(s, "present").value_or(1) == 1 && battery == nullptr &&
        Word(s, "scope") != "Device") {
      battery = &s;
    } else if (s.type == "Mains" || s.type.rfind("USB", 0) == 0) {
      mains_seen = true;
      // One supply online is enough, whichever order they come in.
      mains_online = mains_online || Number(s, "online").value_or(0) == 1;
    }
  }
  const std::string status = battery ? Word(*battery, "status") : "";
  // A computer without a battery runs on mains.
  const bool on_ac = battery == nullptr || (mains_seen ? mains_online : status != "Discharging");
  power["onAC"] = on_ac;
  if (battery == nullptr) return power;
  const auto percent = Number(*battery, "capacity");
  // Without a believable percentage none of the battery's keys are written, only those set so far.
  if (!percent || *percent < 0 || *percent > 100) return power;
  const bool charging = status == "Charging";
  power["battery"] = *percent;
  power["charging"] = charging;
  power["charged"] = on_ac && !charging && *percent >= 100;
  if (auto cycles = Number(*battery, "cycle_count"); cycles && *cycles > 0) power["cycles"] = *cycles;
  // Energy in µWh with power in µW, or charge in µAh with current in µA.
  auto now = Number(*battery, "energy_now"), full = Number(*battery, "energy_full"),
       design = Number(*battery, "energy_full_design"), rate = Number(*battery, "power_now");
  const auto voltage = Number(*battery, "voltage_now");
  const auto charge_full = Number(*battery, "charge_full"), charge_design = Number(*battery, "charge_full_design");
  // All four values change together, so that the ratios below never mix energy with charge.
  if (!full && charge_full) {
    now = Number(*battery, "charge_now");
    full = charge_full;
    design = charge_design;
    rate = Number(*battery, "current_now");
  }
  if (full && design && *full > 0 && *design > 0) {
    // A new battery can hold more than its design value, hence the cap at 100.
    power["health"] = Round1(std::min(double(*full) / double(*design) * 100, 100.0));
  }
  if (charge_full && charge_design && *charge_full > 0) {
    // µAh to mAh.
    power["capacity"] = *charge_full / 1000;
    power["designCapacity"] = *charge_design / 1000;
  } else if (full && design && voltage && *voltage > 0) {
    // µWh divided by µV gives Ah, and times 1000 mAh: 45,000,000 / 12,000,000 * 1000 = 3750.
    power["capacity"] = int64_t(double(*full) / double(*voltage) * 1000);
    power["designCapacity"] = int64_t(double(*design) / double(*voltage) * 1000);
  }
  if (now && full && rate && *rate > 0) {
    // Charging counts what is still to fill, discharging what is left: 20,000,000 * 60 / 7,500,000
    // = 160 minutes. In other states it is 0 and nothing is written.
    const int64_t minutes = charging ? (*full - *now) * 60 / *rate : status == "Discharging" ? *now * 60 / *rate : 0;
    // Estimates of 48 hours or more, as a tiny rate would give, are left out.
    if (minutes > 0 && minutes < 2880) power["minutesLeft"] = minutes;
  }
  if (status == "Discharging" && rate && *rate > 0) {
    const double watts = charge_full && voltage ? double(*rate) * double(*voltage) / 1e12 : double(*rate) / 1e6;
    power["systemWatts"] = Round1(watts);
  }
  return power;
}

}  // namespace quillmere::stats

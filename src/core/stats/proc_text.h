#pragma once
// Parsers of the Linux /proc and /sys texts the Linux readings use. Pure, so
// they are tested on any system.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/json.h"

#include "core/stats/readings.h"

namespace quillmere::stats {

// /proc/stat: entry 0 the sum of the "cpuN" lines, then one per line in
// order; clock ticks converted to 100-ns units.
TickList ParseProcStat(std::string_view text, int64_t ticks_per_second);

struct PidStat {
  int pid = 0, ppid = 0;
  std::string name;
  uint64_t user = 0, kernel = 0, start = 0;  // clock ticks
};
// /proc/PID/stat, whose name may hold spaces and parentheses.
std::optional<PidStat> ParsePidStat(std::string_view text);

struct Statm {
  uint64_t resident = 0, shared = 0;  // pages
};
std::optional<Statm> ParseStatm(std::string_view text);

// /proc/meminfo: name to bytes (or the bare number where no unit is given).
std::map<std::string, uint64_t> ParseMeminfo(std::string_view text);

// /proc/diskstats: device name to bytes read and written.
struct DiskBytes {
  uint64_t read = 0, written = 0;
};
std::map<std::string, DiskBytes> ParseDiskstats(std::string_view text);

// A kernel CPU list such as "0-3,8,10-11".
std::optional<std::set<int>> ParseCpuList(std::string_view text);

// A name from /dev/disk/by-label, whose unsafe bytes are written \xHH.
std::string UnescapeLabel(std::string_view name);

}  // namespace quillmere::stats

namespace quillmere::stats {

// /etc/os-release: the last PRETTY_NAME, unquoted; empty when absent.
std::string ParseOsRelease(std::string_view text);
// /proc/cpuinfo: the first "model name" (or, on Arm, "Model") value.
std::string ParseCpuModel(std::string_view text);
// /proc/net/route: the interface of the default route with the lowest metric; empty when none.
std::string ParseDefaultRoute(std::string_view text);
// /proc/net/wireless: the interface's signal level in dBm, when it has one.
std::optional<int> ParseWirelessLevel(std::string_view text, std::string_view iface);

// The identity section on Linux from the firmware's names, the processor's
// name, the release's name and the kernel's release.
struct LinuxNames {
  std::string vendor, product, version, cpu, os, kernel;
};
base::Json LinuxIdentity(const LinuxNames& n);

}  // namespace quillmere::stats

namespace quillmere::stats {

// One entry of /sys/class/power_supply, as far as its files tell.
struct Supply {
  std::string type;  // "Mains", "Battery", "USB", ...
  std::map<std::string, std::string> values;  // file name to its trimmed text
};
// The "power" section from the supplies and the thermal zones' temperatures (°C).
base::Json LinuxPower(const std::vector<Supply>& supplies, const std::vector<double>& temps);

}  // namespace quillmere::stats

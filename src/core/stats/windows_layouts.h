#pragma once
// What the Windows readings make of the system's raw answers: record
// layouts read from bytes, instance names of the performance counters, and
// the rules that turn figures into the sample's values. Portable, so they
// are tested anywhere on recorded layouts.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/stats/readings.h"

namespace quillmere::stats::win {

using Bytes = std::span<const uint8_t>;

// Per-processor performance records (48 bytes: idle, kernel, user, ...):
// entry 0 the sum, then one entry per processor.
TickList TicksFromProcessorRecords(Bytes records);

// The system's process list (64-bit layout). Image names are counted UTF-16
// strings whose text pointer is an address; base is the address of the
// list's first byte, so only names inside the list are read.
std::vector<ProcessInfo> ParseProcessList(Bytes list, uint64_t base);

// Page files: total and used bytes.
struct PageFiles {
  uint64_t total = 0, used = 0;
};
PageFiles ParsePageFiles(Bytes list, uint64_t page_size);

// Processor core records: logical processor to efficiency class.
// group_offsets[g] is the index of group g's first processor.
std::map<int, uint8_t> ParseCoreClasses(Bytes records, const std::vector<int>& group_offsets);

// A GPU counter instance's adapter ("luid_0x..._0x..._phys_N") and engine ("eng_N") keys.
struct InstanceKeys {
  std::string adapter, engine;
};
InstanceKeys AdapterOf(const std::string& instance);
// The adapter key cut before "_phys_", lower-cased: the hardware set's key.
std::string LuidOf(const std::string& adapter);
// The "gpu" section from the counters' values by instance; hardware: the
// hardware adapters' keys, or none when they could not be read.
base::Json GpuSection(const std::map<std::string, double>& utilization, const std::map<std::string, double>& dedicated,
                      const std::map<std::string, double>& shared, const std::optional<std::set<std::string>>& hardware);

// The thermal part of "power" from the thermal zone counters.
base::Json ThermalSection(const std::map<std::string, double>& high_precision, const std::map<std::string, double>& plain,
                          const std::map<std::string, double>& passive);

// The system power status record's fields.
struct PowerStatus {
  uint8_t ac_line = 255, battery_flag = 255, battery_percent = 255, saver = 0;
  uint32_t life_time = 0xFFFFFFFF, full_life_time = 0xFFFFFFFF;
};
// Adds the battery keys of "power" from the status and the battery device's reading.
void AddPowerStatus(base::Json& power, const PowerStatus& s, const base::Json& battery);

// The battery device's answers: information (level 0) and status records.
base::Json BatteryFromRecords(Bytes information, Bytes status);

// The machine identity from the registry's values (by value name) and the build number.
base::Json Identity(const std::map<std::string, std::string>& values, uint32_t build);
bool Placeholder(const std::string& value);

// The network interface's kind, and a Wi-Fi channel's band ("" for none).
std::string NetKind(uint32_t if_type, uint32_t tunnel_type, bool hardware);
std::string Band(uint32_t channel);

// The system drive ("C:" when the variable is unset or odd).
std::string SystemDrive(const std::string& variable);

// Tick lists, with the memory and kernel figures, as Windows reports them.
struct PerformanceInfo {
  uint64_t page_size = 0, system_cache = 0, kernel_nonpaged = 0;  // pages but the size
};
PerformanceInfo ParsePerformanceInfo(Bytes record);

}  // namespace quillmere::stats::win

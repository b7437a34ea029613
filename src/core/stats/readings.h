#pragma once
// What the statistics sampler reads from the platform. Each reading reports
// nothing rather than failing; the sampler leaves absent values out.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/format.h"
#include "core/base/json.h"

namespace quillmere::stats {

// Processor time counters of one entry, in 100-ns units. Slots 0 and 1 count
// as user time, 2, 5 and 6 as system time, 3 and 4 as idle time, 7 only
// toward the total.
using Ticks = std::array<uint64_t, 8>;
// Entry 0 is the sum over all logical processors, then one per processor.
using TickList = std::vector<Ticks>;

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  std::string name;         // image name
  uint64_t created = 0;     // creation time, any unit that tells reused ids apart
  uint64_t user = 0;        // 100-ns units
  uint64_t kernel = 0;      // 100-ns units
  int64_t private_bytes = 0;
  int64_t working_set = 0;
};

struct MemoryStatus {
  uint64_t total = 0;            // physical memory
  uint64_t avail = 0;            // available physical memory
  uint64_t total_page_file = 0;  // commit limit; 0 when the system has none to tell
  uint64_t avail_page_file = 0;
};

struct KernelMemory {
  bool ok = false;
  bool swap_ok = false;
  uint64_t nonpaged = 0;  // kernel memory that is never paged out
  uint64_t cache = 0;     // the system's file cache
  uint64_t swap_total = 0;
  uint64_t swap_used = 0;
};

struct DiskRates {
  double read = 0, write = 0;  // bytes per second since the previous reading
};

class Readings {
 public:
  virtual ~Readings() = default;

  // Identity values read once per sampler ("model", "modelName", "chip", "os", "build").
  virtual base::Json Identity() = 0;
  // Seconds since the system started; 0 when unknown.
  virtual uint64_t UptimeSeconds() = 0;
  virtual TickList CpuTicks() = 0;
  // Logical processor index to its efficiency class (higher is faster).
  virtual std::map<int, uint8_t> CoreClasses(int processors) = 0;
  virtual std::vector<ProcessInfo> Processes() = 0;
  virtual int OwnPid() = 0;
  // This process's processor time, user and kernel; 0 on failure.
  virtual base::Duration OwnCpuTime() = 0;
  // The calling thread's clock for timing parts (elapsed time where the
  // system has no per-thread processor clock).
  virtual base::Duration ThreadTime() = 0;
  virtual std::optional<MemoryStatus> Memory() = 0;
  virtual KernelMemory ReadKernelMemory() = 0;
  // Memory that holds cached data and is free to take, when the system tells.
  virtual std::optional<uint64_t> Standby() = 0;
  // The system volume: "total", "free" (bytes), "name".
  virtual base::Json Volume() = 0;
  virtual std::optional<DiskRates> Disk() = 0;
  // The "gpu", "power" and "net" sections.
  virtual base::Json Graphics() = 0;
  virtual base::Json Power() = 0;
  virtual base::Json Network(double seconds_since_last) = 0;
  // Releases what the readings hold open; the next reading opens it again.
  virtual void Close() {}
};

// The readings of this system.
std::unique_ptr<Readings> NewSystemReadings();

}  // namespace quillmere::stats

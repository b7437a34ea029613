// Most Windows readings are not here yet: until they come, a sample holds the
// identity the caller gives, the uptime and the memory, and nothing else the
// system would have to tell.
#include <windows.h>

#include <chrono>

#include "stats/readings.h"

namespace quillmere::stats {

namespace {

class PendingReadings : public Readings {
 public:
  base::Json Identity() override { return base::Json::object(); }
  uint64_t UptimeSeconds() override { return GetTickCount64() / 1000; }
  TickList CpuTicks() override { return {}; }
  std::map<int, uint8_t> CoreClasses(int) override { return {}; }
  std::vector<ProcessInfo> Processes() override { return {}; }
  int OwnPid() override { return int(GetCurrentProcessId()); }
  base::Duration OwnCpuTime() override { return {}; }
  base::Duration ThreadTime() override {
    return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now().time_since_epoch());
  }
  std::optional<MemoryStatus> Memory() override {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    if (!GlobalMemoryStatusEx(&m)) return std::nullopt;
    return MemoryStatus{.total = m.ullTotalPhys,
                        .avail = m.ullAvailPhys,
                        .total_page_file = m.ullTotalPageFile,
                        .avail_page_file = m.ullAvailPageFile};
  }
  KernelMemory ReadKernelMemory() override { return {}; }
  std::optional<uint64_t> Standby() override { return std::nullopt; }
  base::Json Volume() override { return base::Json::object(); }
  std::optional<DiskRates> Disk() override { return std::nullopt; }
  base::Json Graphics() override { return base::Json::object(); }
  base::Json Power() override { return base::Json::object(); }
  base::Json Network(double) override { return base::Json::object(); }
};

}  // namespace

std::unique_ptr<Readings> NewSystemReadings() { return std::make_unique<PendingReadings>(); }

}  // namespace quillmere::stats

// The Windows readings: the system's native queries, the performance
// counters (opened on tasks of their own so that no sample waits for them),
// DXGI, IP Helper, WLAN, the battery device and the registry. Every call that
// fails, and every procedure that cannot be found, removes only what needed it.
#include <winsock2.h>
#include <ws2tcpip.h>  // before IP Helper, whose interface rows need it
#include <windows.h>
#include <iphlpapi.h>
#include <pdh.h>
#include <pdhmsg.h>
#include <psapi.h>
#include <wlanapi.h>
#include <dxgi.h>
#include <batclass.h>
#include <cfgmgr32.h>
#include <devguid.h>

#include <chrono>
#include <mutex>

#include "core/base/tasks.h"
#include "core/base/ascii.h"
#include "core/base/windows_text.h"
#include "core/stats/readings.h"
#include "core/stats/sampler.h"
#include "core/stats/windows_layouts.h"

namespace quillmere::stats {

namespace {

using base::Json;
using namespace std::chrono_literals;

// Information classes for the native system query: the process list, the processor times and the
// page files.
constexpr ULONG kProcesses = 5, kProcessorPerformance = 8, kPageFiles = 18;
// The status for a buffer that is too small. It is held as a signed LONG, like the results it is
// compared with, where negative values are failures.
constexpr LONG kLengthMismatch = LONG(0xC0000004);

// Searches the system directory alone, so a library of the same name beside the program or in the
// current directory is not picked up.
HMODULE System(const wchar_t* dll) { return LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

// Looks a procedure up at run time and gives null when the library or the export is missing, so
// callers must test the result. Nothing frees the module, which keeps the returned pointer valid.
template <class Fn>
Fn Proc(const wchar_t* dll, const char* name) {
  HMODULE m = System(dll);
  return m == nullptr ? nullptr : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

using NtQuery = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
using RtlVersion = LONG(WINAPI*)(OSVERSIONINFOW*);

using base::Narrow;
using base::Wide;

// A registry value of HKEY_LOCAL_MACHINE as text: trimmed text, or an integer in decimal.
std::string RegValue(const wchar_t* key, const wchar_t* name) {
  // An absent key, an absent value and a type not handled below all give an empty string.
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return {};
  DWORD type = 0, size = 0;
  std::string out;
  if (RegQueryValueExW(h, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size > 0) {
    // The first query told the size. The two extra zero bytes end the text, because registry
    // strings may be stored without a terminator. Should the value grow before the second query,
    // that query fails and the result stays empty.
    std::vector<BYTE> buf(size + 2, 0);
    if (RegQueryValueExW(h, name, nullptr, &type, buf.data(), &size) == ERROR_SUCCESS) {
      if (type == REG_SZ || type == REG_EXPAND_SZ) {
        out = base::TrimAscii(Narrow(reinterpret_cast<const wchar_t*>(buf.data())));
      } else if (type == REG_DWORD && size >= 4) {
        out = std::to_string(*reinterpret_cast<const DWORD*>(buf.data()));
      } else if (type == REG_QWORD && size >= 8) {
        out = std::to_string(*reinterpret_cast<const uint64_t*>(buf.data()));
      }
    }
  }
  RegCloseKey(h);
  return out;
}

// A performance-counter query over fixed paths.
class Query {
 public:
  // Gives a query that holds at least one working counter, or null. It loads libraries and
  // collects once, which can be slow; Pending therefore calls it on a task.
  static std::shared_ptr<Query> Open(const std::vector<std::wstring>& paths) {
    const auto open = Proc<decltype(&PdhOpenQueryW)>(L"pdh.dll", "PdhOpenQueryW");
    const auto add = Proc<decltype(&PdhAddEnglishCounterW)>(L"pdh.dll", "PdhAddEnglishCounterW");
    if (open == nullptr || add == nullptr) return nullptr;
    auto q = std::shared_ptr<Query>(new Query());
    if (open(nullptr, 0, &q->h_) != ERROR_SUCCESS) return nullptr;
    bool any = false;
    for (const auto& p : paths) {
      PDH_HCOUNTER c = nullptr;
      // The add call stands before the "or" so that it runs for each path, even after one has
      // succeeded.
      any = add(q->h_, p.c_str(), 0, &c) == ERROR_SUCCESS || any;
      // A counter that could not be added is kept as null, so positions still match the paths and
      // Values(i) stands for path i.
      q->counters_.push_back(c);
    }
    if (!any) return nullptr;  // the destructor closes it
    (void)q->Collect();        // the first of the two collections rates need
    return q;
  }
  ~Query() {
    if (const auto close = Proc<decltype(&PdhCloseQuery)>(L"pdh.dll", "PdhCloseQuery"); close && h_) close(h_);
  }
  // Takes a new snapshot of all counters. Values formats what was last collected, and rates cover
  // the time between the last two snapshots, so callers collect once and then read each counter.
  bool Collect() {
    const auto collect = Proc<decltype(&PdhCollectQueryData)>(L"pdh.dll", "PdhCollectQueryData");
    return collect != nullptr && collect(h_) == ERROR_SUCCESS;
  }
  // The counter's values by instance name.
  std::map<std::string, double> Values(size_t i) {
    std::map<std::string, double> out;
    const auto get = Proc<decltype(&PdhGetFormattedCounterArrayW)>(L"pdh.dll", "PdhGetFormattedCounterArrayW");
    if (get == nullptr || i >= counters_.size() || counters_[i] == nullptr) return out;
    // Asks with the buffer at hand and grows it when told that it is too small. The first use
    // passes a null pointer and size 0 to learn the size. The buffer is a member, so later
    // readings usually fit at once; three calls bound the loop.
    for (int call = 0; call < 3; ++call) {
      DWORD size = DWORD(buf_.size()), count = 0;
      const LONG st = get(counters_[i], PDH_FMT_DOUBLE | PDH_FMT_NOCAP100, &size, &count,
                          buf_.empty() ? nullptr : reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buf_.data()));
      if (st == LONG(PDH_MORE_DATA)) {
        // The extra room takes instances that appear between the two calls.
        buf_.resize(size + 4096);
        continue;
      }
      if (st != ERROR_SUCCESS || count == 0 || buf_.empty()) return out;
      const auto* items = reinterpret_cast<const PDH_FMT_COUNTERVALUE_ITEM_W*>(buf_.data());
      for (DWORD k = 0; k < count; ++k) {
        // Statuses 0 and 1 mark valid and new data; items with another status have no usable
        // value.
        if (items[k].FmtValue.CStatus == 0 || items[k].FmtValue.CStatus == 1) {
          // Adds instead of assigning, because several instances may share one name: two entries
          // of 10 and 15 come out as 25.
          out[Narrow(items[k].szName)] += items[k].FmtValue.doubleValue;
        }
      }
      return out;
    }
    return out;
  }

 private:
  Query() = default;
  PDH_HQUERY h_ = nullptr;
  std::vector<PDH_HCOUNTER> counters_;
  std::vector<uint8_t> buf_;
};

// A query opened on a task of its own; none until it has arrived. A query
// still being opened when it is reset arrives unseen and is closed there;
// the tasks are joined when this goes.
class Pending {
 public:
  explicit Pending(std::vector<std::wstring> paths) : paths_(std::move(paths)) {}
  // Reset drops the interest in a query still being opened, then Wait lets its task end.
  ~Pending() {
    Reset();
    tasks_.Wait();
  }
  // Never waits for the opening itself: the first call starts it and returns null, as do later
  // calls until the task has delivered. A failed opening is delivered as null and stays so until
  // Reset. The lock covers the shared slot alone, so Get and Reset on one object must not overlap.
  std::shared_ptr<Query> Get() {
    if (done_) return q_;
    if (!opening_) {
      opening_ = std::make_shared<Opening>();
      // The task owns a share of the slot and a copy of the paths and touches nothing else of this
      // object, so Reset may let go of the slot while the task runs.
      tasks_.Spawn([slot = opening_, paths = paths_] {
        auto q = Query::Open(paths);
        std::lock_guard lock(slot->mu);
        slot->q = std::move(q);
        slot->ready = true;
      });
    }
    {
      // The inner scope releases the lock before opening_ is reset below; that reset may destroy
      // the slot together with its mutex.
      std::lock_guard lock(opening_->mu);
      if (!opening_->ready) return nullptr;
      q_ = std::move(opening_->q);
    }
    opening_.reset();
    done_ = true;
    return q_;
  }
  // Lets go of the query and allows the next Get to start a new opening. A caller that still holds
  // the shared pointer keeps its query open until it is done.
  void Reset() {
    opening_.reset();
    q_.reset();
    done_ = false;
  }

 private:
  // The place where a task leaves its result. Whichever of the task and Pending lets go last
  // destroys it, and with it a query nobody fetched.
  struct Opening {
    std::mutex mu;
    bool ready = false;
    std::shared_ptr<Query> q;
  };
  std::vector<std::wstring> paths_;
  std::shared_ptr<Opening> opening_;
  std::shared_ptr<Query> q_;
  bool done_ = false;
  base::TaskGroup tasks_;
};

// Readings cached for a fixed time each.
template <class T>
struct Every {
  std::chrono::steady_clock::time_point at{};
  bool set = false;
  T v{};
  template <class Fn>
  const T& Get(std::chrono::steady_clock::duration interval, Fn read) {
    const auto now = std::chrono::steady_clock::now();
    if (!set || now - at >= interval) {
      v = read();
      // Stamped after the read, so the interval counts from its end and a slow read does not use
      // up its own lifetime. Empty results are kept just as long, which spares repeated attempts
      // at something that fails.
      at = std::chrono::steady_clock::now();
      set = true;
    }
    return v;
  }
};

// Combines three kinds of state: counter queries opened in the background, values cached for some
// seconds, and the network counters of the previous call. None of it is locked here, so calls on
// one object must not overlap.
class WindowsReadings : public Readings {
 public:
  // Collects registry texts under their value names and leaves the choice among them to
  // win::Identity. Values that cannot be read are present as empty strings.
  Json Identity() override {
    std::map<std::string, std::string> values;
    const wchar_t* bios = L"HARDWARE\\DESCRIPTION\\System\\BIOS";
    const wchar_t* cur = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    values["SystemManufacturer"] = RegValue(bios, L"SystemManufacturer");
    values["SystemProductName"] = RegValue(bios, L"SystemProductName");
    values["SystemVersion"] = RegValue(bios, L"SystemVersion");
    values["ProcessorNameString"] = RegValue(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"ProcessorNameString");
    values["ProductName"] = RegValue(cur, L"ProductName");
    values["DisplayVersion"] = RegValue(cur, L"DisplayVersion");
    values["UBR"] = RegValue(cur, L"UBR");
    DWORD build = 0;
    // Asks ntdll for the build because GetVersionEx may report an older system to programs without
    // a matching manifest. The build stays 0 when this fails.
    if (const auto rtl = Proc<RtlVersion>(L"ntdll.dll", "RtlGetVersion")) {
      OSVERSIONINFOW v{};
      v.dwOSVersionInfoSize = sizeof v;
      if (rtl(&v) == 0) build = v.dwBuildNumber;
    }
    return win::Identity(values, build);
  }

  uint64_t UptimeSeconds() override { return GetTickCount64() / 1000; }

  TickList CpuTicks() override {
    // With several processor groups each is read on its own; a group that
    // answers short falls back to the one call, which covers the caller's group.
    const WORD groups = GetActiveProcessorGroupCount();
    // One group needs no special treatment; the plain call below covers it.
    if (groups >= 2) {
      using NtQueryEx = LONG(WINAPI*)(ULONG, PVOID, ULONG, PVOID, ULONG, PULONG);
      if (const auto ex = Proc<NtQueryEx>(L"ntdll.dll", "NtQuerySystemInformationEx")) {
        std::vector<uint8_t> all;
        bool whole = true;
        for (WORD g = 0; g < groups && whole; ++g) {
          const DWORD n = std::max<DWORD>(GetActiveProcessorCount(g), 1);
          // Each processor fills one 48-byte record, so a group of 64 needs 3072 bytes.
          std::vector<uint8_t> buf(size_t(n) * 48);
          ULONG len = 0;
          USHORT group = g;
          // A group counts only when it returned exactly one record per active processor. A
          // missing record would shift the index of each processor after it.
          whole = ex(kProcessorPerformance, &group, sizeof group, buf.data(), ULONG(buf.size()), &len) >= 0 &&
                  std::min<size_t>(len, buf.size()) / 48 == n;
          // Appended in group order, the same numbering that CoreClasses builds with its offsets.
          all.insert(all.end(), buf.begin(), buf.end());
        }
        if (whole) return win::TicksFromProcessorRecords(all);
      }
    }
    const auto nt = Proc<NtQuery>(L"ntdll.dll", "NtQuerySystemInformation");
    if (nt == nullptr) return {};
    // Room for 64 records, the most processors that one group can have.
    std::vector<uint8_t> buf(64 * 48);
    ULONG len = 0;
    if (nt(kProcessorPerformance, buf.data(), ULONG(buf.size()), &len) < 0) return {};
    // Cuts the answer down to whole records: 100 bytes would leave 96, or two records.
    return win::TicksFromProcessorRecords(std::span(buf).first(std::min<size_t>(len, buf.size()) / 48 * 48));
  }

  std::map<int, uint8_t> CoreClasses(int) override {
    DWORD size = 0;
    // This call is meant to fail; it only tells the size needed.
    GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size);
    if (size == 0) return {};
    std::vector<uint8_t> buf(size);
    if (!GetLogicalProcessorInformationEx(RelationProcessorCore,
                                          reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data()), &size)) {
      return {};
    }
    std::vector<int> offsets = {0};
    const WORD groups = GetActiveProcessorGroupCount();
    // Each offset is the number of processors in the groups before it. Groups of 64 and 32 give
    // offsets 0 and 64, so processor 3 of the second group has index 67.
    for (WORD g = 1; g < groups; ++g) offsets.push_back(offsets.back() + int(GetActiveProcessorCount(WORD(g - 1))));
    return win::ParseCoreClasses(std::span(buf).first(size), offsets);
  }

  // Fetches the whole process list in one query, with a buffer that grows when the list does not
  // fit. The result is empty when the query fails or five calls were not enough.
  std::vector<ProcessInfo> Processes() override {
    const auto nt = Proc<NtQuery>(L"ntdll.dll", "NtQuerySystemInformation");
    if (nt == nullptr) return {};
    std::vector<uint8_t> buf(0x80000);
    for (int call = 0; call < 5; ++call) {
      ULONG len = 0;
      const LONG st = nt(kProcesses, buf.data(), ULONG(buf.size()), &len);
      if (st == kLengthMismatch) {
        // Grows to the size asked for and by at least 64 KB. The second bound makes sure of
        // progress when the reported length is no larger than the buffer.
        buf.resize(std::max<size_t>(len, buf.size() + 0x10000));
        continue;
      }
      if (st < 0 || len == 0) return {};
      // The records point to their image names by absolute address within this buffer, so the
      // parser gets the address along with the bytes. It is taken after the last resize, which may
      // have moved the buffer.
      return win::ParseProcessList(std::span(buf).first(std::min<size_t>(len, buf.size())),
                                   uint64_t(reinterpret_cast<uintptr_t>(buf.data())));
    }
    return {};
  }

  int OwnPid() override { return int(GetCurrentProcessId()); }

  base::Duration OwnCpuTime() override {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return {};
    auto ticks = [](const FILETIME& f) { return uint64_t(f.dwHighDateTime) << 32 | f.dwLowDateTime; };
    // FILETIME counts 100-ns units: 156,250 of them are 15,625,000 ns, or 15.625 ms.
    return std::chrono::nanoseconds(int64_t((ticks(kernel) + ticks(user)) * 100));
  }

  // A steady clock reading whose start is arbitrary, so only the difference between two calls
  // tells something, and that includes time spent waiting.
  base::Duration ThreadTime() override {
    return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now().time_since_epoch());
  }

  std::optional<MemoryStatus> Memory() override {
    MEMORYSTATUSEX m{};
    // The length must be filled in beforehand, or the call fails.
    m.dwLength = sizeof m;
    if (!GlobalMemoryStatusEx(&m) || m.ullTotalPhys == 0) return std::nullopt;
    return MemoryStatus{.total = m.ullTotalPhys,
                        .avail = m.ullAvailPhys,
                        .total_page_file = m.ullTotalPageFile,
                        .avail_page_file = m.ullAvailPageFile};
  }

  // Page counts become bytes by the page size, so 1000 pages of 4096 bytes are 4,096,000. The
  // page-file query comes last and has its own flag; its failure leaves the kernel figures valid.
  KernelMemory ReadKernelMemory() override {
    KernelMemory k;
    PERFORMANCE_INFORMATION perf{};
    perf.cb = sizeof perf;
    if (!K32GetPerformanceInfo(&perf, sizeof perf)) return k;
    const auto p = win::ParsePerformanceInfo(std::span(reinterpret_cast<const uint8_t*>(&perf), sizeof perf));
    if (p.page_size == 0) return k;
    k.ok = true;
    k.nonpaged = p.page_size * p.kernel_nonpaged;
    k.cache = p.page_size * p.system_cache;
    if (const auto nt = Proc<NtQuery>(L"ntdll.dll", "NtQuerySystemInformation")) {
      std::vector<uint8_t> buf(4096);
      ULONG len = 0;
      if (nt(kPageFiles, buf.data(), ULONG(buf.size()), &len) >= 0) {
        const auto pf = win::ParsePageFiles(std::span(buf).first(std::min<size_t>(len, buf.size())), p.page_size);
        k.swap_ok = true;
        k.swap_total = pf.total;
        k.swap_used = pf.used;
      }
    }
    return k;
  }

  // Adds up three counters that each cover a part of the standby memory. One without a value is
  // left out of the sum, and the result is absent only when all three are, or while the query is
  // still being opened.
  std::optional<uint64_t> Standby() override {
    const auto q = standby_.Get();
    if (!q || !q->Collect()) return std::nullopt;
    uint64_t sum = 0;
    bool known = false;
    for (size_t i = 0; i < 3; ++i) {
      const auto v = q->Values(i);
      if (v.empty()) continue;
      // The negative case is cut off first, because converting a negative double to an unsigned
      // integer is undefined.
      sum += uint64_t(std::max(v.begin()->second, 0.0));
      known = true;
    }
    return known ? std::optional<uint64_t>(sum) : std::nullopt;
  }

  Json Volume() override {
    char env[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableA("SystemDrive", env, MAX_PATH);
    // The call returns 0 on failure, and the size it needs when the buffer is too small. Both
    // cases pass an empty text to win::SystemDrive.
    std::string drive = win::SystemDrive(n > 0 && n < MAX_PATH ? std::string(env, n) : "");
    for (char& c : drive) c = char(std::toupper(static_cast<unsigned char>(c)));
    // The volume calls want the root with its trailing backslash, such as "C:\".
    const std::wstring root = Wide(drive + "\\");
    Json v = Json::object();
    ULARGE_INTEGER free{}, total{};
    if (GetDiskFreeSpaceExW(root.c_str(), &free, &total, nullptr) && total.QuadPart > 0) {
      v["total"] = total.QuadPart;
      v["free"] = free.QuadPart;
    }
    wchar_t label[261] = {};
    std::string name;
    if (GetVolumeInformationW(root.c_str(), label, 261, nullptr, nullptr, nullptr, nullptr, 0))
      name = base::TrimAscii(Narrow(label));
    // Gives, for example, "Data (C:)", or "Local Disk (C:)" for a volume without a label.
    v["name"] = (name.empty() ? std::string("Local Disk") : name) + " (" + drive + ")";
    return v;
  }

  // The counters are rates already, covering the time since the previous collection, so no byte
  // totals are kept here as in the Linux reading. Both must have a value, and slightly negative
  // results are raised to 0.
  std::optional<DiskRates> Disk() override {
    const auto q = disk_.Get();
    if (!q || !q->Collect()) return std::nullopt;
    const auto r = q->Values(0), w = q->Values(1);
    if (r.empty() || w.empty()) return std::nullopt;
    return DiskRates{std::max(r.begin()->second, 0.0), std::max(w.begin()->second, 0.0)};
  }

  Json Graphics() override {
    // The flag tells "not asked yet" from "asked, but unknown", so a failed lookup is not repeated
    // before Close.
    if (!hw_read_) {
      hardware_ = HardwareAdapters();
      hw_read_ = true;
    }
    // An empty set means that no hardware adapter exists, and the counters are never opened. An
    // absent set means unknown: the counters are read, and GpuSection gets the absent value.
    if (hardware_ && hardware_->empty()) return Json::object();
    const auto q = gpu_.Get();
    if (!q || !q->Collect()) return Json::object();
    return win::GpuSection(q->Values(0), q->Values(1), q->Values(2), hardware_);
  }

  // Temperatures and power status do not depend on each other: each is given when the other fails.
  Json Power() override {
    Json power = Json::object();
    if (const auto q = thermal_.Get(); q && q->Collect()) power = win::ThermalSection(q->Values(0), q->Values(1), q->Values(2));
    SYSTEM_POWER_STATUS s{};
    if (!GetSystemPowerStatus(&s)) return power;
    const win::PowerStatus ps{s.ACLineStatus, s.BatteryFlag, s.BatteryLifePercent, 0,
                              s.BatteryLifeTime, s.BatteryFullLifeTime};
    // Flag 128 means that there is no battery, and a percentage above 100 (the system uses 255)
    // means that the charge is unknown. In either case the battery device is not asked.
    const bool battery = (s.BatteryFlag & 128) == 0 && s.BatteryLifePercent <= 100;
    // The device query is kept for 10 seconds, while the charge and mains state above are read on
    // each call.
    win::AddPowerStatus(power, ps, battery ? battery_.Get(10s, [] { return BatteryDevice(); }) : Json::object());
    return power;
  }

  Json Network(double seconds) override {
    // Looks up which interface a public address would be reached through. This consults the
    // routing table and sends nothing. Failure is kept as index 0 for the same 5 seconds.
    const DWORD index = primary_.Get(5s, [] {
      sockaddr_in dest{};
      dest.sin_family = AF_INET;
      dest.sin_addr.s_addr = htonl(0x01010101);  // 1.1.1.1
      DWORD i = 0;
      return GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&dest), &i) == NO_ERROR ? i : DWORD(0);
    });
    if (index == 0) return Json::object();
    MIB_IF_ROW2 row{};
    row.InterfaceIndex = index;
    if (GetIfEntry2(&row) != NO_ERROR) return Json::object();
    const std::string alias = Narrow(row.Alias);
    const std::string kind = win::NetKind(row.Type, row.TunnelType, row.InterfaceAndOperStatusFlags.HardwareInterface);
    Json net = {{"interface", alias},
                {"kind", kind},
                {"name", kind == "wifi" ? "Wi-Fi" : kind == "ethernet" ? "Ethernet" : kind == "vpn" ? "VPN" : alias}};
    // Kept per alias, so a change of interface does not show the address of the previous one.
    const std::string ip = ips_[alias].Get(30s, [index] { return Ipv4Of(index); });
    if (!ip.empty()) net["ip"] = ip;
    const uint64_t rx = row.InOctets, tx = row.OutOctets;
    // Both rates are left out on the first call, after a change of interface, or when a counter
    // has gone back, as the unsigned difference would wrap. 600,000 more bytes in 2 seconds give
    // 300,000.
    if (last_alias_ == alias && seconds > 0 && rx >= last_rx_ && tx >= last_tx_) {
      net["rx"] = uint64_t(double(rx - last_rx_) / seconds);
      net["tx"] = uint64_t(double(tx - last_tx_) / seconds);
    }
    last_alias_ = alias;
    last_rx_ = rx;
    last_tx_ = tx;
    if (kind == "wifi") {
      const GUID guid = row.InterfaceGuid;
      if (Json w = wifis_[alias].Get(4s, [guid] { return WifiOf(guid); }); !w.empty()) net["wifi"] = std::move(w);
    }
    return net;
  }

  // Drops the counter queries and the adapter list, which the next readings fetch again. Since the
  // queries open in the background, those readings lack their values at first. The timed caches
  // and the network counters stay.
  void Close() override {
    disk_.Reset();
    gpu_.Reset();
    thermal_.Reset();
    standby_.Reset();
    hardware_.reset();
    hw_read_ = false;
  }

 private:
  // Identifies the real graphics adapters by their locally unique ids. Returns nullopt when DXGI
  // cannot be asked and an empty set when it lists no suitable adapter; Graphics treats the two
  // differently.
  static std::optional<std::set<std::string>> HardwareAdapters() {
    using Create = HRESULT(WINAPI*)(REFIID, void**);
    const auto create = Proc<Create>(L"dxgi.dll", "CreateDXGIFactory1");
    if (create == nullptr) return std::nullopt;
    IDXGIFactory1* factory = nullptr;
    if (FAILED(create(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory))) || factory == nullptr) {
      return std::nullopt;
    }
    std::set<std::string> keys;
    for (UINT i = 0; i < 16; ++i) {
      IDXGIAdapter1* a = nullptr;
      if (FAILED(factory->EnumAdapters1(i, &a)) || a == nullptr) break;
      DXGI_ADAPTER_DESC1 d{};
      const bool ok = SUCCEEDED(a->GetDesc1(&d));
      // The description is already copied into d, so the adapter can be released before the checks
      // that may skip it.
      a->Release();
      if (!ok || (d.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0 || d.VendorId == 0x1414) continue;
      char key[64];
      // Follows the form in which the GPU counters name adapters in their instances. High part 0
      // and low part 0xD1A2 give "luid_0x00000000_0x0000d1a2".
      std::snprintf(key, sizeof key, "luid_0x%08lx_0x%08lx", static_cast<unsigned long>(d.AdapterLuid.HighPart),
                    static_cast<unsigned long>(d.AdapterLuid.LowPart));
      keys.insert(key);
    }
    factory->Release();
    return keys;
  }

  static std::string Ipv4Of(DWORD index) {
    ULONG size = 0x4000;
    std::vector<uint8_t> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The call writes the size it needs into size when the buffer is too small. The loop retries
    // with that size, at most three times in all, as the adapters may change in between.
    for (int call = 0; call < 3 && rc == ERROR_BUFFER_OVERFLOW; ++call) {
      buf.resize(size);
      rc = GetAdaptersAddresses(AF_INET, 0x2E, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return {};
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
      if (a->IfIndex != index) continue;
      for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        const SOCKET_ADDRESS& sa = u->Address;
        const uint8_t* p = nullptr;
        // The length is checked before the cast, so that the address bytes read lie within what
        // was returned.
        if (sa.lpSockaddr->sa_family == AF_INET && sa.iSockaddrLength >= 16) {
          p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa.lpSockaddr)->sin_addr);
        } else if (sa.lpSockaddr->sa_family == AF_INET6 && sa.iSockaddrLength >= 28) {
          const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa.lpSockaddr)->sin6_addr);
          static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
          if (std::memcmp(b, kMapped, 12) == 0) p = b + 12;
        }
        if (p != nullptr) return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
                                 std::to_string(p[3]);
      }
    }
    return {};
  }

  static Json WifiOf(GUID guid) {
    using Open = DWORD(WINAPI*)(DWORD, PVOID, PDWORD, PHANDLE);
    using QueryIf = DWORD(WINAPI*)(HANDLE, const GUID*, WLAN_INTF_OPCODE, PVOID, PDWORD, PVOID*, PWLAN_OPCODE_VALUE_TYPE);
    using FreeMem = VOID(WINAPI*)(PVOID);
    using CloseH = DWORD(WINAPI*)(HANDLE, PVOID);
    const auto open = Proc<Open>(L"wlanapi.dll", "WlanOpenHandle");
    const auto query = Proc<QueryIf>(L"wlanapi.dll", "WlanQueryInterface");
    const auto free_mem = Proc<FreeMem>(L"wlanapi.dll", "WlanFreeMemory");
    const auto close = Proc<CloseH>(L"wlanapi.dll", "WlanCloseHandle");
    Json w = Json::object();
    // All four procedures must exist before anything is opened; otherwise a handle or a result
    // could not be given back.
    if (!open || !query || !free_mem || !close) return w;
    DWORD version = 0;
    HANDLE h = nullptr;
    if (open(2, nullptr, &version, &h) != ERROR_SUCCESS) return w;
    // Asks for one setting as a 32-bit number. The value is copied out before the service's buffer
    // is freed, and the buffer is freed even when the answer was too short to use.
    auto ask = [&](WLAN_INTF_OPCODE op) -> std::optional<int32_t> {
      DWORD size = 0;
      PVOID data = nullptr;
      std::optional<int32_t> v;
      if (query(h, &guid, op, nullptr, &size, &data, nullptr) == ERROR_SUCCESS && data != nullptr && size >= 4) {
        v = *static_cast<const int32_t*>(data);
      }
      if (data != nullptr) free_mem(data);
      return v;
    };
    // Signal strength in dBm is below zero, so 0 or more is taken as no reading and left out.
    if (const auto rssi = ask(WLAN_INTF_OPCODE(0x10000102)); rssi && *rssi < 0) w["rssi"] = *rssi;
    if (const auto ch = ask(WLAN_INTF_OPCODE(8)); ch && *ch > 0) {
      w["channel"] = *ch;
      if (const std::string band = win::Band(uint32_t(*ch)); !band.empty()) w["band"] = band;
    }
    close(h, nullptr);
    return w;
  }

  // Goes through the battery interfaces present and returns the first one that gives data; further
  // batteries are not added up.
  static Json BatteryDevice() {
    using List = CONFIGRET(WINAPI*)(LPGUID, DEVINSTID_W, PZZWSTR, ULONG, ULONG);
    using ListSize = CONFIGRET(WINAPI*)(PULONG, LPGUID, DEVINSTID_W, ULONG);
    const auto list = Proc<List>(L"cfgmgr32.dll", "CM_Get_Device_Interface_ListW");
    const auto list_size = Proc<ListSize>(L"cfgmgr32.dll", "CM_Get_Device_Interface_List_SizeW");
    if (!list || !list_size) return Json::object();
    GUID cls = GUID_DEVCLASS_BATTERY;
    ULONG n = 0;
    if (list_size(&n, &cls, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS || n == 0) return Json::object();
    // The names come as strings one after another, closed by an empty one. The extra zero makes
    // sure that the walk below finds an end.
    std::vector<wchar_t> names(n + 1, L'\0');
    if (list(&cls, nullptr, names.data(), n, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS) return Json::object();
    for (const wchar_t* p = names.data(); *p != L'\0'; p += wcslen(p) + 1) {
      if (Json b = ReadBattery(p); !b.empty()) return b;
    }
    return Json::object();
  }

  // Queries run in a fixed order: the tag, then the information, then the status, since the latter
  // two must name the tag. The handle is closed at the single exit after them.
  static Json ReadBattery(const wchar_t* path) {
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Json::object();
    Json out = Json::object();
    DWORD wait = 0, tag = 0, got = 0;
    // A wait of 0 returns at once instead of waiting for a battery to be inserted. Tag 0 means
    // that the slot is empty.
    if (DeviceIoControl(h, IOCTL_BATTERY_QUERY_TAG, &wait, sizeof wait, &tag, sizeof tag, &got, nullptr) && got >= 4 &&
        tag != 0) {
      BATTERY_QUERY_INFORMATION qi{};
      qi.BatteryTag = tag;
      qi.InformationLevel = BatteryInformation;
      uint8_t info[64] = {};
      DWORD info_len = 0;
      if (DeviceIoControl(h, IOCTL_BATTERY_QUERY_INFORMATION, &qi, sizeof qi, info, sizeof info, &info_len, nullptr)) {
        BATTERY_WAIT_STATUS ws{};
        ws.BatteryTag = tag;
        uint8_t status[32] = {};
        DWORD status_len = 0;
        if (!DeviceIoControl(h, IOCTL_BATTERY_QUERY_STATUS, &ws, sizeof ws, status, sizeof status, &status_len, nullptr)) {
          // Without a status the record passed on is empty, but the battery's fixed data is still
          // used.
          status_len = 0;
        }
        out = win::BatteryFromRecords(std::span<const uint8_t>(info, info_len), std::span<const uint8_t>(status, status_len));
      }
    }
    CloseHandle(h);
    return out;
  }

  // The order of paths in these queries is the order of the indexes given to Values: here 0 is
  // read and 1 is write.
  Pending disk_{{L"\\PhysicalDisk(_Total)\\Disk Read Bytes/sec", L"\\PhysicalDisk(_Total)\\Disk Write Bytes/sec"}};
  Pending gpu_{{L"\\GPU Engine(*)\\Utilization Percentage", L"\\GPU Adapter Memory(*)\\Dedicated Usage",
                L"\\GPU Adapter Memory(*)\\Shared Usage"}};
  Pending thermal_{{L"\\Thermal Zone Information(*)\\High Precision Temperature",
                    L"\\Thermal Zone Information(*)\\Temperature", L"\\Thermal Zone Information(*)\\% Passive Limit"}};
  Pending standby_{{L"\\Memory\\Standby Cache Core Bytes", L"\\Memory\\Standby Cache Normal Priority Bytes",
                    L"\\Memory\\Standby Cache Reserve Bytes"}};
  // Absent while unknown; valid as an answer only once hw_read_ is set.
  std::optional<std::set<std::string>> hardware_;
  bool hw_read_ = false;
  Every<DWORD> primary_;
  std::map<std::string, Every<std::string>> ips_;
  std::map<std::string, Every<Json>> wifis_;
  Every<Json> battery_;
  // The interface that the two counters below were read from; empty before the first reading.
  std::string last_alias_;
  uint64_t last_rx_ = 0, last_tx_ = 0;
};

}  // namespace

std::unique_ptr<Readings> NewSystemReadings() { return std::make_unique<WindowsReadings>(); }

}  // namespace quillmere::stats

// The Linux readings, from /proc and /sys.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

#include "core/base/ascii.h"
#include "core/base/files.h"
#include "core/stats/proc_text.h"
#include "core/stats/readings.h"
#include "core/stats/sampler.h"

namespace quillmere::stats {

namespace {

using base::Json;

// Turns a failed read into nullopt, the absent form that the readings below test for or replace
// with empty text.
std::optional<std::string> Read(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Sums whole seconds and nanoseconds into one duration. A clock the system refuses gives zero, the
// value OwnCpuTime reports on failure.
base::Duration ClockOf(clockid_t id) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Nearly all readings start afresh from the files. Only Disk and Network keep state, the counters
// of their previous call, and those have no lock, so calls on one object must not overlap. No
// member holds an open file, so the inherited empty Close is enough.
class LinuxReadings : public Readings {
 public:
  // A source that cannot be read leaves its field empty, and LinuxIdentity works with what is
  // there. The DMI texts are trimmed because sysfs ends its values with a newline.
  Json Identity() override {
    auto text = [](const std::string& path) {
      auto t = Read(path);
      return t ? std::string(base::TrimAscii(*t)) : std::string();
    };
    LinuxNames n;
    n.vendor = text("/sys/class/dmi/id/sys_vendor");
    n.product = text("/sys/class/dmi/id/product_name");
    n.version = text("/sys/class/dmi/id/product_version");
    n.cpu = ParseCpuModel(Read("/proc/cpuinfo").value_or(""));
    // The copy under /usr/lib counts only when the one in /etc cannot be read, although the nested
    // value_or reads both each time.
    n.os = ParseOsRelease(Read("/etc/os-release").value_or(Read("/usr/lib/os-release").value_or("")));
    utsname u{};
    if (::uname(&u) == 0) n.kernel = u.release;
    return LinuxIdentity(n);
  }

  uint64_t UptimeSeconds() override {
    const auto text = Read("/proc/uptime");
    if (!text) return 0;
    uint64_t seconds = 0;  // the whole seconds before the fraction
    // Parsing stops at the first character that is no digit, so "12345.67 54321.00" gives 12345.
    // Text without a leading number gives 0, which stands for unknown.
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    return ec == std::errc() ? seconds : 0;
  }

  TickList CpuTicks() override {
    const auto text = Read("/proc/stat");
    if (!text) return {};
    return ParseProcStat(*text, ticks_per_second_);
  }

  // Tries two sources in turn and gives an empty map when neither covers the processors.
  // Capacities are used all or not at all, since a rank among some of the cores would not compare
  // with the rest.
  std::map<int, uint8_t> CoreClasses(int processors) override {
    // Arm and others give each processor a capacity; faster cores have more.
    std::map<int, uint64_t> capacity;
    for (int i = 0; i < processors; i++) {
      const auto text = Read("/sys/devices/system/cpu/cpu" + std::to_string(i) + "/cpu_capacity");
      uint64_t v = 0;
      // One processor without a readable capacity ends the scan. The map then stays smaller than
      // the processor count, which sends the method on to the hybrid lists.
      if (!text || !(std::istringstream(*text) >> v)) break;
      capacity[i] = v;
    }
    std::map<int, uint8_t> classes;
    if (int(capacity.size()) == processors && processors > 0) {
      std::set<uint64_t> distinct;
      for (const auto& [cpu, v] : capacity) distinct.insert(v);
      for (const auto& [cpu, v] : capacity) {
        // The class is the rank of the capacity among the distinct values, which the set keeps in
        // ascending order. Capacities 446, 446, 1024 give classes 0, 0, 1; equal capacities all
        // give 0.
        classes[cpu] = uint8_t(std::distance(distinct.begin(), distinct.find(v)));
      }
      return classes;
    }
    // Hybrid Intel processors list their performance and efficiency cores apart.
    const auto cores = Read("/sys/devices/cpu_core/cpus");
    const auto atoms = Read("/sys/devices/cpu_atom/cpus");
    if (!cores || !atoms) return {};
    const auto big = ParseCpuList(*cores), little = ParseCpuList(*atoms);
    // Both lists must parse, because one kind of core alone offers nothing to rank against.
    if (!big || !little) return {};
    for (int cpu : *big) classes[cpu] = 1;
    for (int cpu : *little) classes[cpu] = 0;
    return classes;
  }

  std::vector<ProcessInfo> Processes() override {
    std::vector<ProcessInfo> list;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return list;
    // Length of one clock tick in 100-ns units. At 100 ticks per second it is 100,000, so 250
    // ticks of user time become 25,000,000 units, or 2.5 seconds.
    const uint64_t unit = uint64_t(10'000'000 / ticks_per_second_);
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view id = e->d_name;
      // /proc also holds entries such as "meminfo" and "self"; names made of digits alone are
      // processes.
      if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
      const std::string base = "/proc/" + std::string(id);
      const auto stat_text = Read(base + "/stat");
      if (!stat_text) continue;  // ended meanwhile
      const auto stat = ParsePidStat(*stat_text);
      if (!stat) continue;
      ProcessInfo p;
      p.pid = stat->pid;
      p.ppid = stat->ppid;
      p.name = stat->name;
      // Left unscaled, unlike the times below, as it only has to tell reused ids apart.
      p.created = stat->start;
      p.user = stat->user * unit;
      p.kernel = stat->kernel * unit;
      // A process whose statm cannot be read stays in the list with both memory figures at 0.
      if (const auto statm_text = Read(base + "/statm")) {
        if (const auto m = ParseStatm(*statm_text)) {
          p.working_set = int64_t(m->resident * page_);
          // Private memory is taken as resident less shared pages. The comparison keeps the
          // unsigned subtraction from wrapping. With 4096-byte pages, 3000 resident and 1200
          // shared give 1800 pages, or 7,372,800 bytes.
          p.private_bytes = int64_t((m->resident > m->shared ? m->resident - m->shared : 0) * page_);
        }
      }
      list.push_back(std::move(p));
    }
    ::closedir(dir);
    return list;
  }

  int OwnPid() override { return int(::getpid()); }
  base::Duration OwnCpuTime() override { return ClockOf(CLOCK_PROCESS_CPUTIME_ID); }
  base::Duration ThreadTime() override { return ClockOf(CLOCK_THREAD_CPUTIME_ID); }

  std::optional<MemoryStatus> Memory() override {
    const auto info = Meminfo();
    const auto total = info.find("MemTotal");
    // A missing or zero total makes the whole reading absent, so a caller that gets a value can
    // divide by the total.
    if (total == info.end() || total->second == 0) return std::nullopt;
    MemoryStatus m;
    m.total = total->second;
    if (auto avail = info.find("MemAvailable"); avail != info.end()) {
      m.avail = avail->second;
    } else {
      // Without the kernel's own estimate, free memory plus buffers and page cache stands in for
      // it.
      m.avail = Value(info, "MemFree") + Value(info, "Buffers") + Value(info, "Cached");
    }
    // Keeps total minus available from going below zero, which matters above all for the summed
    // estimate.
    m.avail = std::min(m.avail, m.total);
    // No commit limit: Linux overcommits, so its commit charge says little about pressure.
    return m;
  }

  // MemTotal serves as the sign that meminfo was read at all. Single missing entries count as 0
  // through Value, while swap has its own flag, so kernel figures remain usable without it.
  KernelMemory ReadKernelMemory() override {
    const auto info = Meminfo();
    KernelMemory k;
    if (!info.contains("MemTotal")) return k;
    k.ok = true;
    k.nonpaged = Value(info, "SUnreclaim") + Value(info, "KernelStack") + Value(info, "PageTables");
    k.cache = Value(info, "Cached") + Value(info, "Buffers");
    // Both entries are needed to work out the used part. A system with no swap that lists both as
    // 0 still sets swap_ok, with totals of 0.
    if (info.contains("SwapTotal") && info.contains("SwapFree")) {
      k.swap_ok = true;
      k.swap_total = Value(info, "SwapTotal");
      const uint64_t free = Value(info, "SwapFree");
      k.swap_used = k.swap_total > free ? k.swap_total - free : 0;
    }
    return k;
  }

  // No separate figure is given here; reclaimable cache is already part of the MemAvailable value
  // that Memory reports.
  std::optional<uint64_t> Standby() override { return std::nullopt; }

  Json Volume() override {
    Json v = Json::object();
    struct statvfs fs {};
    if (::statvfs("/", &fs) == 0 && fs.f_blocks > 0) {
      // statvfs counts blocks in units of f_frsize, not f_bsize. The cast comes before the
      // multiplication so that the product is formed in 64 bits: 1,000,000 blocks of 4096 bytes
      // are 4,096,000,000.
      v["total"] = uint64_t(fs.f_blocks) * fs.f_frsize;
      // f_bavail leaves out the blocks reserved for the superuser, so this is what ordinary
      // processes can still write.
      v["free"] = uint64_t(fs.f_bavail) * fs.f_frsize;
    }
    std::string label = RootLabel();
    v["name"] = (label.empty() ? std::string("Local Disk") : label) + " (/)";
    return v;
  }

  // The kernel's counters only grow over time, so a rate is the difference from the previous call
  // divided by the elapsed time. The first call has nothing to compare with and returns nullopt.
  // 10,000,000 more bytes read in 2 seconds give 5,000,000 per second.
  std::optional<DiskRates> Disk() override {
    const auto text = Read("/proc/diskstats");
    if (!text) return std::nullopt;
    DiskBytes total;
    for (const auto& [name, bytes] : ParseDiskstats(*text)) {
      // Whole physical disks only: partitions and virtual devices would count twice or not at all.
      std::error_code ec;
      // Passing ec makes a failed check count as "not there" instead of throwing.
      if (!std::filesystem::exists("/sys/block/" + name + "/device", ec)) continue;
      total.read += bytes.read;
      total.written += bytes.written;
    }
    const auto now = std::chrono::steady_clock::now();
    std::optional<DiskRates> rates;
    if (last_disk_) {
      const double seconds = std::chrono::duration<double>(now - last_disk_at_).count();
      if (seconds > 0) {
        rates = DiskRates{(double(total.read) - double(last_disk_->read)) / seconds,
                          (double(total.written) - double(last_disk_->written)) / seconds};
      }
    }
    // The baseline moves on even when no rate came out, so the next call measures from this one.
    last_disk_ = total;
    last_disk_at_ = now;
    return rates;
  }

  // The busiest card that tells its load (amdgpu's files).
  Json Graphics() override {
    Json best = Json::object();
    std::error_code ec;
    for (const auto& card : std::filesystem::directory_iterator("/sys/class/drm", ec)) {
      const std::string dev = card.path().string() + "/device/";
      const auto busy = Read(dev + "gpu_busy_percent");
      double v = 0;
      // Entries without the load file, or with text that is no number, are passed over; with none
      // left the result is an empty object.
      if (!busy || !(std::istringstream(*busy) >> v)) continue;
      if (!best.empty() && best["usage"].get<double>() >= v) continue;
      best = Json{{"usage", Round1(std::min(v, 100.0))}};
      uint64_t used = 0, part = 0;
      // Dedicated and system memory used by the card are added up. A file that cannot be read adds
      // nothing, and a sum of 0 leaves the key out.
      for (const char* f : {"mem_info_vram_used", "mem_info_gtt_used"}) {
        if (auto t = Read(dev + f); t && (std::istringstream(*t) >> part)) used += part;
      }
      if (used > 0) best["memory"] = used;
    }
    return best;
  }

  Json Power() override {
    std::vector<Supply> supplies;
    std::error_code ec;
    // With an error code given, a missing directory yields an empty range, so a machine without
    // supplies just passes an empty list on.
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/power_supply", ec)) {
      Supply s;
      for (const char* f : {"type", "online", "present", "scope", "status", "capacity", "cycle_count", "energy_now",
                            "energy_full", "energy_full_design", "power_now", "charge_now", "charge_full",
                            "charge_full_design", "current_now", "voltage_now"}) {
        if (auto t = Read(e.path().string() + "/" + f)) s.values[f] = std::string(base::TrimAscii(*t));
      }
      // Indexing creates an empty text when the type file was missing, so the supply is still
      // passed on, with an empty type.
      s.type = s.values["type"];
      supplies.push_back(std::move(s));
    }
    std::vector<double> temps;
    for (const auto& z : std::filesystem::directory_iterator("/sys/class/thermal", ec)) {
      if (z.path().filename().string().rfind("thermal_zone", 0) != 0) continue;
      double milli = 0;
      // The kernel gives thousandths of a degree: 45000 becomes 45.
      if (auto t = Read(z.path().string() + "/temp"); t && (std::istringstream(*t) >> milli)) temps.push_back(milli / 1000);
    }
    return LinuxPower(supplies, temps);
  }

  // Describes the interface of the default route, and gives an empty object when there is none.
  // Rates appear from the second call on the same interface.
  Json Network(double seconds) override {
    const std::string iface = ParseDefaultRoute(Read("/proc/net/route").value_or(""));
    if (iface.empty()) return Json::object();
    const std::string dir = "/sys/class/net/" + iface + "/";
    std::error_code ec;
    int type = 0;
    if (auto t = Read(dir + "type")) std::istringstream(*t) >> type;
    std::string kind = "other";
    // Tested first because wireless interfaces commonly report the same type number as Ethernet
    // ones and would otherwise pass as wired.
    if (std::filesystem::exists(dir + "wireless", ec) || std::filesystem::exists(dir + "phy80211", ec)) {
      kind = "wifi";
    } else if (type == 65534 || iface.rfind("tun", 0) == 0 || iface.rfind("wg", 0) == 0 || iface.rfind("ppp", 0) == 0) {
      kind = "vpn";
    } else if (type == 1 && std::filesystem::exists(dir + "device", ec)) {
      // The device entry exists for interfaces backed by hardware, so bridges and similar virtual
      // ones of type 1 stay "other".
      kind = "ethernet";
    }
    Json net = {{"interface", iface},
                {"kind", kind},
                {"name", kind == "wifi" ? "Wi-Fi" : kind == "ethernet" ? "Ethernet" : kind == "vpn" ? "VPN" : iface}};
    if (const std::string ip = Ipv4Of(iface); !ip.empty()) net["ip"] = ip;
    uint64_t rx = 0, tx = 0;
    const bool counted = [&] {
      auto r = Read(dir + "statistics/rx_bytes"), t = Read(dir + "statistics/tx_bytes");
      return r && t && (std::istringstream(*r) >> rx) && (std::istringstream(*t) >> tx);
    }();
    if (counted) {
      // Rates need the same interface, a positive interval and counters that have not gone back,
      // since the unsigned differences would wrap. From 1,000,000 to 1,500,000 bytes in 2 seconds
      // gives 250,000.
      if (last_net_iface_ == iface && seconds > 0 && rx >= last_rx_ && tx >= last_tx_) {
        net["rx"] = uint64_t(double(rx - last_rx_) / seconds);
        net["tx"] = uint64_t(double(tx - last_tx_) / seconds);
      }
      // Moved only when both counters were read, so name and numbers always belong to one reading.
      last_net_iface_ = iface;
      last_rx_ = rx;
      last_tx_ = tx;
    }
    if (kind == "wifi") {
      if (auto level = ParseWirelessLevel(Read("/proc/net/wireless").value_or(""), iface)) {
        net["wifi"] = Json{{"rssi", *level}};
      }
    }
    return net;
  }

 private:
  static uint64_t Value(const std::map<std::string, uint64_t>& info, const std::string& key) {
    const auto it = info.find(key);
    return it == info.end() ? 0 : it->second;
  }

  // An unreadable file gives an empty map, which the callers see as a missing MemTotal.
  std::map<std::string, uint64_t> Meminfo() {
    const auto text = Read("/proc/meminfo");
    if (!text) return {};
    return ParseMeminfo(*text);
  }

  // The label of the device that holds "/", when it has one.
  static std::string RootLabel() {
    struct stat root {};
    if (::stat("/", &root) != 0) return {};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/disk/by-label", ec)) {
      struct stat dev {};
      // stat follows the label's link to the block device itself, whose own number (st_rdev) is
      // compared with the number of the device that "/" lies on (st_dev).
      if (::stat(entry.path().c_str(), &dev) == 0 && S_ISBLK(dev.st_mode) && dev.st_rdev == root.st_dev) {
        // udev escapes special characters in these link names, such as a space as \x20.
        return UnescapeLabel(entry.path().filename().string());
      }
    }
    return {};
  }

  // sysconf returns -1 on failure. The fallback keeps the value positive, as Processes divides by
  // it.
  const int64_t ticks_per_second_ = [] {
    const long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? int64_t(t) : int64_t(100);
  }();
  const uint64_t page_ = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? uint64_t(p) : uint64_t(4096);
  }();
  // The interface's first IPv4 address, dotted.
  static std::string Ipv4Of(const std::string& iface) {
    // The list belongs to this function until freeifaddrs, so the address is copied to a string
    // and the loop ends by its condition, not by a return.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string ip;
    for (ifaddrs* a = list; a != nullptr && ip.empty(); a = a->ifa_next) {
      // Interfaces without an address have a null ifa_addr, which must be tested before its family
      // is read.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || iface != a->ifa_name) continue;
      char buf[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr) ip = buf;
    }
    ::freeifaddrs(list);
    return ip;
  }

  // The interface that the two byte counters below belong to; empty until the first successful
  // count.
  std::string last_net_iface_;
  uint64_t last_rx_ = 0, last_tx_ = 0;
  // Totals of the previous Disk call, absent before the first; last_disk_at_ means something only
  // once this is set.
  std::optional<DiskBytes> last_disk_;
  std::chrono::steady_clock::time_point last_disk_at_;
};

}  // namespace

std::unique_ptr<Readings> NewSystemReadings() { return std::make_unique<LinuxReadings>(); }

}  // namespace quillmere::stats

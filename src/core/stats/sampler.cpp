/*
 * Turns raw system readings into one JSON tree per sample. Sampler keeps the previous processor
 * and process counters, so shares come from the difference between two calls and are absent from
 * the first. Within a sample the process scan comes before the sections that use it: the processor
 * section needs its count, and the memory section needs the figure it leaves in compressed_. Slow
 * readings go through Every, which caches them by name and age, while Part times a section and
 * drops it when empty.
 */
#include "core/stats/sampler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>
#include <set>
#include <thread>

#include "core/base/json.h"

namespace quillmere::stats {

namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Json;

// Just under 2 s, so that at one sample a second a reading is reused once and then redone: an age
// of 1 s is below 1.9 s, an age of 2 s is not.
constexpr Duration kScanEvery = 1900ms;
constexpr Duration kOnce = Duration(int64_t(1) << 62);  // in effect once per sampler

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Only a copy of the last four characters is lowered, so the name keeps its case: "Code.EXE" gives
// "Code". The early return leaves a bare ".exe" as it is instead of making it empty.
std::string DisplayName(const std::string& image) {
  if (image.size() < 5) return image;
  std::string tail = image.substr(image.size() - 4);
  for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe" ? image.substr(0, image.size() - 4) : image;
}

const std::chrono::steady_clock::time_point kLoaded = std::chrono::steady_clock::now();

Sampler::Clocks SystemClocks() {
  return {
      [] { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); },
      [] { return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - kLoaded); },
      [](Duration d) { std::this_thread::sleep_for(d); },
  };
}

}  // namespace

double Round1(double v) {
  // JSON cannot write NaN or infinity.
  if (!std::isfinite(v)) return 0;
  return std::round(v * 10) / 10;  // std::round takes halves away from zero
}

// Slots 3 and 4 count as not busy. Slot 7 enters only the total and busy, so busy can exceed user
// plus system.
Usage UsageOf(const Ticks& last, const Ticks& now) {
  Ticks d{};
  double total = 0;
  for (size_t i = 0; i < d.size(); i++) {
    // The counters are unsigned: without the test, a slot that went backwards would wrap to a huge
    // difference.
    d[i] = now[i] >= last[i] ? now[i] - last[i] : 0;
    total += double(d[i]);
  }
  if (total == 0) return {};
  return {
      (total - double(d[3]) - double(d[4])) / total * 100,
      double(d[0] + d[1]) / total * 100,
      double(d[2] + d[5] + d[6]) / total * 100,
  };
}

// Collects runs of neighbouring processors of equal rank, then orders the runs by rank. Ranks 1,
// 0, 1 give three runs, listed as processor 0, processor 2, processor 1.
Json Levels(const std::map<int, uint8_t>& classes, int processors) {
  struct Run {
    int first, count;
    uint8_t rank;
  };
  std::vector<Run> runs;
  std::set<uint8_t> distinct;
  for (int i = 0; i < processors; i++) {
    const auto it = classes.find(i);
    if (it == classes.end()) return Json::array();
    distinct.insert(it->second);
    if (!runs.empty() && runs.back().rank == it->second && i == runs.back().first + runs.back().count) {
      runs.back().count++;
    } else {
      runs.push_back({i, 1, it->second});
    }
  }
  if (distinct.size() < 2) return Json::array();
  // The stable sort keeps runs of one rank in processor order. Afterwards the front has the
  // highest rank and the back the lowest, which the naming below relies on.
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.rank > b.rank; });
  Json levels = Json::array();
  for (const Run& r : runs) {
    const char* name = r.rank == runs.front().rank ? "Performance" : r.rank == runs.back().rank ? "Efficiency" : "Balanced";
    levels.push_back(Json{{"name", name}, {"first", r.first}, {"count", r.count}});
  }
  return levels;
}

Json MemorySection(const MemoryStatus& m, const KernelMemory& k, std::optional<uint64_t> standby,
                   uint64_t compressed_figure) {
  Json out = Json::object();
  // Part leaves an empty section out, and total is a divisor below.
  if (m.total == 0) return out;
  const uint64_t total = m.total, avail = m.avail;
  const uint64_t used = total > avail ? total - avail : 0;
  out["total"] = total;
  out["used"] = used;
  out["freePercent"] = avail * 100 / total;
  if (k.ok) {
    // Compressed is cut to used first, then wired to what remains, so the unsigned subtraction for
    // app cannot wrap. With 12 GiB used and a figure of 20 GiB, compressed becomes 12 GiB and the
    // other two 0.
    const uint64_t compressed = std::min(compressed_figure, used);
    const uint64_t wired = std::min(k.nonpaged, used - compressed);
    out["app"] = used - wired - compressed;
    out["wired"] = wired;
    if (compressed > 0) out["compressed"] = compressed;
    out["cached"] = std::min(avail, standby ? *standby : k.cache);
    if (k.swap_ok) {
      out["swapTotal"] = k.swap_total;
      out["swapUsed"] = k.swap_used;
    }
  }
  const double commit =
      m.total_page_file == 0 ? 0 : 1 - double(m.avail_page_file) / double(m.total_page_file);
  const double free = double(avail) / double(total);
  // Either measure alone can raise the level. With 2 of 16 GiB available, free is 0.125, which is
  // not below 0.05 but is below 0.15: a warning.
  out["pressure"] = free < 0.05 || commit >= 0.95   ? "critical"
                    : free < 0.15 || commit >= 0.85 ? "warning"
                                                    : "normal";
  return out;
}

// Sorts pointers, so no process is copied, and compares unrounded values. Two entries can
// therefore show the same rounded share without being in order of id.
Json TopBy(const std::vector<Proc>& procs, bool by_cpu) {
  std::vector<const Proc*> sorted;
  for (const Proc& p : procs) sorted.push_back(&p);
  std::sort(sorted.begin(), sorted.end(), [by_cpu](const Proc* a, const Proc* b) {
    const double ka = by_cpu ? a->cpu : double(a->memory), kb = by_cpu ? b->cpu : double(b->memory);
    if (ka != kb) return ka > kb;
    return a->pid < b->pid;
  });
  Json top = Json::array();
  for (size_t i = 0; i < sorted.size() && i < 5; i++) {
    const Proc& p = *sorted[i];
    top.push_back(Json{{"pid", p.pid}, {"name", DisplayName(p.name)}, {"cpu", Round1(p.cpu)}, {"memory", p.memory}});
  }
  return top;
}

std::optional<Json> OwnShare(const std::vector<Proc>& procs, int own_pid) {
  std::map<int, const Proc*> by_pid;
  std::multimap<int, const Proc*> children;
  for (const Proc& p : procs) {
    by_pid[p.pid] = &p;
    children.emplace(p.ppid, &p);
  }
  if (!by_pid.contains(own_pid)) return std::nullopt;
  // Parent ids may have been reused by a descendant, making a loop: each
  // process is counted once.
  std::set<int> seen;
  std::vector<int> stack = {own_pid};
  double cpu = 0;
  int64_t memory = 0;
  while (!stack.empty()) {
    const int pid = stack.back();
    stack.pop_back();
    if (!seen.insert(pid).second) continue;
    // The id is always present: own_pid was checked above, and the others on the stack come from
    // entries of procs. So operator[] never adds a null pointer here.
    const Proc& p = *by_pid[pid];
    cpu += p.cpu;
    memory += p.memory;
    const auto [from, to] = children.equal_range(pid);
    for (auto it = from; it != to; ++it) {
      if (!seen.contains(it->second->pid)) stack.push_back(it->second->pid);
    }
  }
  return Json{{"cpu", Round1(cpu)}, {"memory", memory}};
}

Sampler::Sampler(std::string name, int width, int height)
    : Sampler(std::move(name), width, height, NewSystemReadings(), SystemClocks()) {}

// The readings must not be null, as they are asked for the process id here. That works because
// readings_ is declared before pid_, and members are initialized in order of declaration.
Sampler::Sampler(std::string name_, int width_, int height_, std::unique_ptr<Readings> readings, Clocks clocks)
    : name(std::move(name_)), width(width_), height(height_), readings_(std::move(readings)),
      clocks_(std::move(clocks)), pid_(readings_->OwnPid()) {}

// Returns the stored value while it is younger than interval, otherwise reads, times and stores a
// new one. Keep each name to one T: with another type the cast fails and the reading is taken
// again.
template <class T>
T Sampler::Every(const std::string& reading, Duration interval, const std::function<T()>& read) {
  if (auto it = cache_.find(reading); it != cache_.end() && clocks_.now() - it->second.at < interval) {
    if (const T* value = std::any_cast<T>(&it->second.value)) return *value;
  }
  const Duration start = clocks_.elapsed();
  T value = read();
  timings_[reading] += clocks_.elapsed() - start;
  // Stamped after the read, so the time a slow reading takes does not count towards its age.
  cache_[reading] = Cached{clocks_.now(), value};
  return value;
}

// Time is added even when the section is dropped. Where a section and its cached reading share a
// name, as with "gpu", a fresh read is added to that entry twice.
void Sampler::Part(Json& sample, const std::string& section, const std::function<Json()>& read) {
  const Duration start = clocks_.elapsed();
  Json value = read();
  timings_[section] += clocks_.elapsed() - start;
  if (value.is_object() && !value.empty()) sample[section] = std::move(value);
}

Json Sampler::Sample() {
  const base::Time t = clocks_.now();
  const double since = last_at_ ? Seconds(t - *last_at_) : 0;
  last_at_ = t;

  Json sample = Json::object();
  sample["v"] = 2;
  Part(sample, "mac", [&] { return Identity(); });

  // A scan that could not yet measure processor shares is redone at the next
  // sample rather than reused.
  if (auto it = cache_.find("processes"); it != cache_.end()) {
    const auto* cached = std::any_cast<ProcResult>(&it->second.value);
    if (cached == nullptr || !cached->top || !cached->top->contains("cpu")) cache_.erase(it);
  }
  const ProcResult scan = Every<ProcResult>("processes", kScanEvery, [&] { return Processes(); });

  sample["cpu"] = Cpu(scan.count);
  Part(sample, "gpu", [&] { return Every<Json>("gpu", kScanEvery, [&] { return readings_->Graphics(); }); });
  Part(sample, "memory", [&] { return Memory(); });
  Part(sample, "power", [&] { return Every<Json>("power", kScanEvery, [&] { return readings_->Power(); }); });
  Part(sample, "disk", [&] { return Disk(); });
  Part(sample, "net", [&] { return readings_->Network(since); });
  if (scan.top) sample["top"] = *scan.top;
  if (scan.self) sample["self"] = *scan.self;
  return sample;
}

void Sampler::Close() { readings_->Close(); }

Json Sampler::Identity() {
  // A result that is not an object is stored as an empty one, so the reading is not tried again.
  if (!fixed_) {
    Json fixed = readings_->Identity();
    fixed_ = fixed.is_object() ? std::move(fixed) : Json::object();
  }
  Json mac = Json::object();
  // The public fields are read on each call, so a changed name or size shows in the next sample.
  mac["name"] = name;
  for (const auto& [key, value] : fixed_->items()) mac[key] = value;
  if (const uint64_t up = readings_->UptimeSeconds(); up != 0) mac["uptime"] = up;
  if (width > 0) mac["display"] = Json{{"w", width}, {"h", height}};
  return mac;
}

Json Sampler::Cpu(int processes) {
  Json cpu = Json::object();
  TickList ticks = readings_->CpuTicks();
  // Entry 0 covers all processors together, and the rest are one processor each. When the length
  // changes, the new list is only stored, and shares return with the next sample of equal length.
  if (!ticks.empty() && ticks.size() == last_cpu_.size()) {
    const Usage all = UsageOf(last_cpu_[0], ticks[0]);
    cpu["usage"] = Round1(all.busy);
    cpu["user"] = Round1(all.user);
    cpu["system"] = Round1(all.system);
    Json cores = Json::array();
    for (size_t i = 1; i < ticks.size(); i++) cores.push_back(Round1(UsageOf(last_cpu_[i], ticks[i]).busy));
    cpu["cores"] = std::move(cores);
  }
  const int processors = ticks.empty() ? 0 : int(ticks.size()) - 1;
  last_cpu_ = std::move(ticks);
  Json levels = Every<Json>("levels", kOnce, [&] { return Levels(readings_->CoreClasses(processors), processors); });
  if (levels.is_array() && !levels.empty()) cpu["levels"] = std::move(levels);
  cpu["processes"] = processes;
  return cpu;
}

Sampler::ProcResult Sampler::Processes() {
  const base::Time t = clocks_.now();
  const std::vector<ProcessInfo> list = readings_->Processes();
  const double since = procs_at_ ? Seconds(t - *procs_at_) : 0;

  std::map<std::pair<int, uint64_t>, uint64_t> ticks;
  std::vector<Proc> procs;
  // Reset so that a scan without such a process gives 0. The figure then stays until the next
  // scan, also for samples that reuse a cached one.
  compressed_ = 0;
  for (const ProcessInfo& p : list) {
    if (p.name == "Memory Compression" || p.name == "MemCompression") {
      compressed_ = uint64_t(std::max<int64_t>(p.working_set, 0));
    }
    if (p.pid == 0) continue;  // the idle process
    // The creation time is in the key, so a reused id starts from 0.
    const std::pair<int, uint64_t> key{p.pid, p.created};
    const uint64_t now_ticks = p.user + p.kernel;
    ticks[key] = now_ticks;
    Proc proc{p.pid, p.ppid, p.name, 0, p.private_bytes};
    if (auto prev = proc_ticks_.find(key); prev != proc_ticks_.end() && since > 0 && now_ticks >= prev->second) {
      // The ticks are 100 ns units, 1e7 to a second: 2,500,000 of them over 1 s give 25. A process
      // busy on two processors can reach 200.
      proc.cpu = double(now_ticks - prev->second) / 1e7 / since * 100;
    }
    procs.push_back(std::move(proc));
  }
  procs_at_ = t;
  // Replacing the whole map forgets processes that have ended.
  proc_ticks_ = std::move(ticks);

  ProcResult result;
  result.self = OwnShare(procs, pid_);
  if (procs.empty()) return result;
  Json top = Json::object();
  top["memory"] = TopBy(procs, false);
  if (since > 0) top["cpu"] = TopBy(procs, true);
  result.count = int(procs.size());
  result.top = std::move(top);
  return result;
}

Json Sampler::Memory() {
  const std::optional<MemoryStatus> m = readings_->Memory();
  if (!m) return Json::object();
  const KernelMemory k =
      Every<KernelMemory>("kernelMemory", 10s, [&] { return readings_->ReadKernelMemory(); });
  return MemorySection(*m, k, readings_->Standby(), compressed_);
}

Json Sampler::Disk() {
  Json disk = Every<Json>("volume", 10s, [&] { return readings_->Volume(); });
  if (!disk.is_object()) disk = Json::object();
  if (const std::optional<DiskRates> rates = readings_->Disk()) {
    // Negative rates become 0 and fractions are cut off: 1234.9 gives 1234.
    disk["read"] = int64_t(std::max(rates->read, 0.0));
    disk["write"] = int64_t(std::max(rates->write, 0.0));
  }
  return disk;
}

void Print(std::ostream& out, Sampler& sampler, int count) {
  // Parts are timed by this thread's own clock.
  Readings* readings = sampler.readings_.get();
  const auto elapsed = sampler.clocks_.elapsed;
  sampler.clocks_.elapsed = [readings] { return readings->ThreadTime(); };

  (void)sampler.Sample();
  // Taken after the thrown-away sample, which keeps the cost of first readings out of the closing
  // figure.
  const Duration c0 = readings->OwnCpuTime();
  sampler.clocks_.sleep(500ms);
  // At least one sample is printed, which also keeps the divisor below from being 0.
  count = std::max(count, 1);
  Duration writing{};
  for (int i = 1; i <= count; i++) {
    if (i > 1) sampler.clocks_.sleep(1s);
    const Json sample = sampler.Sample();
    const Duration start = elapsed();
    const std::string compact = base::WriteJson(sample, base::kJsonSorted);
    writing += elapsed() - start;
    const std::string indented = base::WriteJson(sample, {.sort_keys = true, .indent = "  "});
    out << base::Sprintf("// sample %d, %d bytes\n%s\n", i, compact.size(), indented);
  }
  const Duration c1 = readings->OwnCpuTime();
  sampler.timings_["json"] = writing;

  std::vector<std::pair<std::string, Duration>> parts(sampler.timings_.begin(), sampler.timings_.end());
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const auto per_sample_ms = [](Duration total, int samples) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(total).count();
    return double(micros) / 1000 / samples;
  };
  std::string list;
  for (const auto& [name, total] : parts) {
    if (!list.empty()) list += ", ";
    // The timings include the thrown-away sample, hence count + 1.
    list += base::Sprintf("%s %.2f", name, per_sample_ms(total, count + 1));
  }
  out << base::Sprintf("// CPU ms per sample by part (nested parts counted in theirs too): %s\n", list);
  out << base::Sprintf("// CPU: %.2f ms per sample after the first (this process and iw; printing included)\n",
                       per_sample_ms(c1 - c0, count));
  sampler.clocks_.elapsed = elapsed;
  sampler.Close();
}

}  // namespace quillmere::stats

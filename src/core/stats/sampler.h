#pragma once
// Samples of the computer's state (identity, processor, graphics, memory,
// power, disk, network and the busiest processes) as a tree of named values
// written as JSON. A sample stays cheap at one a second: each section's cost
// is timed, and slow readings are cached for a fixed time each.

#include <any>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/format.h"
#include "core/base/json.h"
#include "core/stats/readings.h"

namespace quillmere::stats {

// One decimal, halves away from zero; NaN and infinities give 0.
double Round1(double v);

struct Usage {
  double busy = 0, user = 0, system = 0;  // percent
};
// The shares of processor time between two readings of one entry.
Usage UsageOf(const Ticks& last, const Ticks& now);

// The named runs of processors by efficiency class, when there are two or
// more classes and every processor has one.
base::Json Levels(const std::map<int, uint8_t>& classes, int processors);

// The memory section from the system's figures; compressed is the memory
// held compressed, as far as the process scan found it.
base::Json MemorySection(const MemoryStatus& m, const KernelMemory& k, std::optional<uint64_t> standby,
                         uint64_t compressed);

// One process of a scan.
struct Proc {
  int pid = 0, ppid = 0;
  std::string name;
  double cpu = 0;  // percent of one logical processor since the previous scan
  int64_t memory = 0;
};
// The first five by processor or memory, highest first, lower id first on ties.
base::Json TopBy(const std::vector<Proc>& procs, bool by_cpu);
// This program and its descendants, or nothing when it is not in the list.
std::optional<base::Json> OwnShare(const std::vector<Proc>& procs, int own_pid);

class Sampler {
 public:
  struct Clocks {
    std::function<base::Time()> now;          // the system clock
    std::function<base::Duration()> elapsed;  // for timing parts
    std::function<void(base::Duration)> sleep;
  };

  // A sampler of this system for the computer's name and the shown display's
  // size (a width of 0 or less: unknown).
  Sampler(std::string name, int width, int height);
  Sampler(std::string name, int width, int height, std::unique_ptr<Readings> readings, Clocks clocks);

  // Never fails: a reading that fails is left out.
  base::Json Sample();
  // Releases what the readings hold open; a later sample opens it again.
  void Close();

  // Total time spent on each reading over the sampler's life.
  const std::map<std::string, base::Duration>& Timings() const { return timings_; }

  std::string name;
  int width = 0, height = 0;

 private:
  friend void Print(std::ostream& out, Sampler& sampler, int count);

  struct Cached {
    base::Time at;
    std::any value;
  };
  struct ProcResult {
    int count = 0;
    std::optional<base::Json> top, self;
  };

  template <class T>
  T Every(const std::string& reading, base::Duration interval, const std::function<T()>& read);
  void Part(base::Json& sample, const std::string& section, const std::function<base::Json()>& read);
  base::Json Identity();
  base::Json Cpu(int processes);
  ProcResult Processes();
  base::Json Memory();
  base::Json Disk();

  std::unique_ptr<Readings> readings_;
  Clocks clocks_;
  int pid_;
  std::optional<base::Json> fixed_;
  std::map<std::string, Cached> cache_;
  std::map<std::string, base::Duration> timings_;
  std::optional<base::Time> last_at_;
  TickList last_cpu_;
  std::optional<base::Time> procs_at_;
  std::map<std::pair<int, uint64_t>, uint64_t> proc_ticks_;
  uint64_t compressed_ = 0;
};

// The stats command: one sample thrown away, then count samples a second
// apart, each compact size and indented text, then what each part cost.
// Closes the sampler when done.
void Print(std::ostream& out, Sampler& sampler, int count);

}  // namespace quillmere::stats

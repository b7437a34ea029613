/*
 * Checks the sampler's arithmetic with plain tables of values, and its caching, timing and output
 * through a fixture. The fixture hands the sampler a fake set of readings and clocks that move
 * only when told to, so ages and costs are exact and no test waits. Tests set fields on the fake,
 * step the time with Next, and then compare the JSON or the number of times a reading was taken.
 */
#include "core/stats/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace quillmere::stats {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Json;

constexpr uint64_t kGiB = uint64_t(1) << 30;

// Readings the test sets; counts how often each slow reading is taken.
struct FakeReadings : Readings {
  Json identity = Json{{"model", "Test PC"}};
  uint64_t uptime = 0;
  TickList ticks;
  std::map<int, uint8_t> classes;
  std::vector<ProcessInfo> processes;
  int pid = 100;
  std::optional<MemoryStatus> memory;
  KernelMemory kernel;
  Json volume = Json::object();
  std::optional<DiskRates> disk;
  Json graphics = Json::object();
  std::map<std::string, int> calls;
  // Points at the fixture's elapsed clock. ThreadTime dereferences it, so it must be set before
  // Print is used.
  Duration* elapsed = nullptr;
  Duration cost{};  // added to the elapsed clock by each graphics reading

  Json Identity() override {
    calls["identity"]++;
    return identity;
  }
  uint64_t UptimeSeconds() override { return uptime; }
  TickList CpuTicks() override { return ticks; }
  std::map<int, uint8_t> CoreClasses(int) override {
    calls["levels"]++;
    return classes;
  }
  std::vector<ProcessInfo> Processes() override {
    calls["processes"]++;
    return processes;
  }
  int OwnPid() override { return pid; }
  Duration OwnCpuTime() override { return 3ms; }
  Duration ThreadTime() override { return *elapsed; }
  std::optional<MemoryStatus> Memory() override { return memory; }
  KernelMemory ReadKernelMemory() override {
    calls["kernelMemory"]++;
    return kernel;
  }
  std::optional<uint64_t> Standby() override { return std::nullopt; }
  Json Volume() override {
    calls["volume"]++;
    return volume;
  }
  std::optional<DiskRates> Disk() override { return disk; }
  Json Graphics() override {
    calls["gpu"]++;
    // Makes a graphics reading appear to take time, as this is the only place where the elapsed
    // clock moves.
    if (elapsed) *elapsed += cost;
    return graphics;
  }
  Json Power() override { return Json::object(); }
  Json Network(double) override { return Json::object(); }
  void Close() override { calls["close"]++; }
};

// The sampler owns the fake, and readings is a plain pointer to it, valid while the sampler lives.
// The clocks capture the fixture itself. The sampler is declared last and so destroyed first,
// before the clocks' values go.
class SamplerTest : public ::testing::Test {
 protected:
  SamplerTest() {
    auto r = std::make_unique<FakeReadings>();
    readings = r.get();
    readings->elapsed = &elapsed;
    // Sleeping moves the system clock forward and returns at once. It leaves the elapsed clock
    // alone, so pauses never show up in timings.
    sampler = std::make_unique<Sampler>(
        "desk", 1920, 1080, std::move(r),
        Sampler::Clocks{[this] { return now; }, [this] { return elapsed; }, [this](Duration d) { now += d; }});
  }
  // The default step of 1 s is below the 1.9 s limit of the cached scans, so it takes two steps to
  // make one expire.
  Json Next(Duration after = 1s) {
    now += after;
    return sampler->Sample();
  }

  base::Time now = base::Time(std::chrono::seconds(1'700'000'000));
  Duration elapsed{};
  FakeReadings* readings;
  std::unique_ptr<Sampler> sampler;
};

// All ticks go into one of the two time fields, which the sampler adds together. The creation time
// defaults to 1, so calls with the same id mean the same process unless a test passes another.
ProcessInfo Process(int pid, int ppid, std::string name, uint64_t ticks, int64_t memory, uint64_t created = 1) {
  return {pid, ppid, std::move(name), created, ticks, 0, memory, memory};
}

TEST(Round1Test, Values) {
  // 2.25 and -2.25 show that halves move away from zero on both sides. 99.95 becomes 999.5, then
  // 1000, and so gives 100.
  struct Case {
    double in, out;
  } cases[] = {{2.25, 2.3}, {-2.25, -2.3}, {0.04, 0}, {99.95, 100}, {12, 12},
               {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), 0}};
  for (const auto& c : cases) EXPECT_EQ(Round1(c.in), c.out) << c.in;
}

TEST(UsageTest, Shares) {
  // user 10+10, system 10+5+5, idle 40+10, other 10: total 100
  const Usage u = UsageOf(Ticks{}, Ticks{10, 10, 10, 40, 10, 5, 5, 10});
  EXPECT_DOUBLE_EQ(u.busy, 50);
  EXPECT_DOUBLE_EQ(u.user, 20);
  EXPECT_DOUBLE_EQ(u.system, 20);
  // A slot that went backwards counts as 0.
  const Usage back = UsageOf(Ticks{50, 0, 0, 0, 0, 0, 0, 0}, Ticks{10, 0, 10, 10, 0, 0, 0, 0});
  EXPECT_DOUBLE_EQ(back.busy, 50);
  EXPECT_DOUBLE_EQ(back.user, 0);
  // Equal readings have a total of 0, which must give zeros and not a division by 0.
  const Usage same = UsageOf(Ticks{1, 2, 3, 4, 5, 6, 7, 8}, Ticks{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(same.busy + same.user + same.system, 0);
}

TEST(LevelsTest, Runs) {
  // Numbers the classes by position. A negative entry leaves its processor out of the map but
  // still uses up its number, so {1, -1, 0} describes processors 0 and 2 only.
  const auto classes = [](std::initializer_list<int> list) {
    std::map<int, uint8_t> m;
    int i = 0;
    for (int c : list) {
      if (c >= 0) m[i] = uint8_t(c);
      i++;
    }
    return m;
  };
  struct Case {
    std::string name;
    std::map<int, uint8_t> classes;
    int n;
    Json want;
  } cases[] = {
      {"one class", classes({1, 1, 1, 1}), 4, Json::array()},
      {"performance then efficiency",
       classes({1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}),
       16,
       Json::parse(R"([{"name":"Performance","first":0,"count":8},{"name":"Efficiency","first":8,"count":8}])")},
      {"three classes",
       classes({0, 1, 2}),
       3,
       Json::parse(R"([{"name":"Performance","first":2,"count":1},{"name":"Balanced","first":1,"count":1},)"
                   R"({"name":"Efficiency","first":0,"count":1}])")},
      {"interleaved keeps processor order within a class",
       classes({1, 0, 1}),
       3,
       Json::parse(R"([{"name":"Performance","first":0,"count":1},{"name":"Performance","first":2,"count":1},)"
                   R"({"name":"Efficiency","first":1,"count":1}])")},
      {"a processor without a class", classes({1, -1, 0}), 3, Json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(Levels(c.classes, c.n), c.want) << c.name;
}

// Each row is meant to be decided by one measure. In the first, 0.7 of 16 GiB is about 0.044 free,
// below 0.05, while no commit is in use. In the commit rows a quarter of memory is free, so only
// the page figures count: 1 - 10/100 is 0.90.
TEST(MemorySectionTest, Pressure) {
  struct Case {
    std::string name;
    uint64_t total, avail, page_total, page_avail;
    std::string pressure;
  } cases[] = {
      {"little free memory", 16 * kGiB, 7 * kGiB / 10, 32 * kGiB, 32 * kGiB, "critical"},
      {"commit 0.90", 16 * kGiB, 4 * kGiB, 100, 10, "warning"},
      {"commit 0.95", 16 * kGiB, 4 * kGiB, 100, 5, "critical"},
      {"plenty", 16 * kGiB, 8 * kGiB, 100, 50, "normal"},
      {"no commit figure", 16 * kGiB, 2 * kGiB, 0, 0, "warning"},
  };
  for (const auto& c : cases) {
    const Json m = MemorySection({c.total, c.avail, c.page_total, c.page_avail}, {}, std::nullopt, 0);
    EXPECT_EQ(m["pressure"], c.pressure) << c.name;
    EXPECT_FALSE(m.contains("app")) << "no kernel figures, no split";
  }
  // A total of 0 gives an empty section, with no pressure either.
  EXPECT_TRUE(MemorySection({}, {}, std::nullopt, 0).empty());
}

TEST(MemorySectionTest, Split) {
  const KernelMemory k{.ok = true, .swap_ok = true, .nonpaged = 1 * kGiB, .cache = 3 * kGiB};
  // Used is 16 - 4 = 12 GiB. Taking off 2 compressed and 1 wired leaves 9 for app. Cached is the
  // smaller of the 4 available and the kernel's 3.
  const Json m = MemorySection({16 * kGiB, 4 * kGiB, 0, 0}, k, std::nullopt, 2 * kGiB);
  EXPECT_EQ(m["used"], 12 * kGiB);
  EXPECT_EQ(m["freePercent"], 25);
  EXPECT_EQ(m["compressed"], 2 * kGiB);
  EXPECT_EQ(m["wired"], 1 * kGiB);
  EXPECT_EQ(m["app"], 9 * kGiB);
  EXPECT_EQ(m["cached"], 3 * kGiB);
  EXPECT_EQ(m["swapTotal"], 0) << "no page file";
  EXPECT_EQ(m["swapUsed"], 0);
  EXPECT_EQ(MemorySection({16 * kGiB, 4 * kGiB, 0, 0}, k, 1 * kGiB, 0)["cached"], 1 * kGiB) << "standby when known";

  // More compressed than used: cut to used, nothing left for the rest.
  const Json over = MemorySection({16 * kGiB, 4 * kGiB, 0, 0}, k, std::nullopt, 20 * kGiB);
  EXPECT_EQ(over["compressed"], 12 * kGiB);
  EXPECT_EQ(over["app"], 0);
  EXPECT_EQ(over["wired"], 0);
}

TEST(TopTest, OrderAndNames) {
  // Ids 3 and 7 tie at 500 bytes, so the lower id comes first. The names cover an upper-case
  // ending, a bare ".exe" that stays, the shortest name that is cut, and one without an ending.
  const std::vector<Proc> procs = {
      {7, 1, "Code.EXE", 1.25, 500}, {3, 1, ".exe", 0, 500}, {9, 1, "a.exe", 50, 100}, {5, 1, "zsh", 2, 900}};
  EXPECT_EQ(TopBy(procs, false),
            Json::parse(R"([{"pid":5,"name":"zsh","cpu":2,"memory":900},{"pid":3,"name":".exe","cpu":0,"memory":500},)"
                        R"({"pid":7,"name":"Code","cpu":1.3,"memory":500},{"pid":9,"name":"a","cpu":50,"memory":100}])"));
  std::vector<Proc> many;
  for (int i = 1; i <= 8; i++) many.push_back({i, 0, "p", double(i), i});
  const Json top = TopBy(many, true);
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(top[0]["pid"], 8);
}

TEST(TopTest, OwnShareWalksDescendantsOnce) {
  const std::vector<Proc> procs = {
      {100, 1, "host", 1.5, 1000}, {101, 100, "child", 2.5, 200}, {102, 101, "grandchild", 1, 30},
      {103, 50, "other", 50, 9999},
      // A descendant that reused the host's parent id would loop through the host.
      {1, 102, "loop", 0.04, 4}};
  // The walk goes 100, 101, 102, 1 and then meets 100 again, which is not added twice. The shares
  // sum to 5.04, shown as 5; the memory is 1000 + 200 + 30 + 4. Process 103 stays out.
  EXPECT_EQ(OwnShare(procs, 100), Json::parse(R"({"cpu":5,"memory":1234})"));
  EXPECT_EQ(OwnShare(procs, 555), std::nullopt);
}

TEST_F(SamplerTest, FirstAndSecondSample) {
  readings->uptime = 3600;
  readings->ticks = {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}};
  // The process with id 0 is skipped, so the count is 2.
  readings->processes = {Process(100, 1, "quillmere-host", 0, 5000), Process(200, 1, "Editor.exe", 0, 9000),
                         Process(0, 0, "System Idle Process", 0, 0)};
  const Json first = sampler->Sample();
  EXPECT_EQ(first["v"], 2);
  EXPECT_EQ(first["mac"], Json::parse(R"({"name":"desk","model":"Test PC","uptime":3600,"display":{"w":1920,"h":1080}})"));
  EXPECT_EQ(first["cpu"], Json::parse(R"({"processes":2})")) << "no shares before a previous reading";
  EXPECT_TRUE(first["top"].contains("memory"));
  EXPECT_FALSE(first["top"].contains("cpu"));
  EXPECT_FALSE(first.contains("gpu")) << "an empty section is left out";

  // One second later: a full tick list, and the scan is redone (it had no shares) with shares.
  readings->ticks = {{10, 0, 10, 80, 0, 0, 0, 0}, {10, 0, 10, 80, 0, 0, 0, 0}};
  // 2,500,000 ticks are 0.25 s of processor time, 25 percent of the second that passed. Id 200
  // comes back with creation time 2, so its earlier ticks are not found.
  readings->processes = {Process(100, 1, "quillmere-host", 2'500'000, 5000),
                         Process(200, 1, "Editor.exe", 5'000'000, 9000, 2)};  // a reused id
  const Json second = Next();
  EXPECT_EQ(second["cpu"], Json::parse(R"({"usage":20,"user":10,"system":10,"cores":[20],"processes":2})"));
  EXPECT_EQ(second["top"]["cpu"][0], Json::parse(R"({"pid":100,"name":"quillmere-host","cpu":25,"memory":5000})"));
  EXPECT_EQ(second["top"]["cpu"][1]["cpu"], 0) << "a reused id starts from 0";
  EXPECT_EQ(second["self"], Json::parse(R"({"cpu":25,"memory":5000})"));
  EXPECT_EQ(readings->calls["processes"], 2);

  // The third sample reuses the scan of a second ago; the fourth rescans.
  Next();
  EXPECT_EQ(readings->calls["processes"], 2);
  Next();
  EXPECT_EQ(readings->calls["processes"], 3);
  // Identity and levels are read once for all four samples, even though the levels here are empty.
  EXPECT_EQ(readings->calls["identity"], 1);
  EXPECT_EQ(readings->calls["levels"], 1);
}

TEST_F(SamplerTest, TickListChangeSkipsShares) {
  readings->ticks = {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}};
  sampler->Sample();
  // A third entry appears, so the old list of two cannot be compared. The next sample has two
  // lists of three and gives shares again, with one core fewer than entries.
  readings->ticks = {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_FALSE(Next()["cpu"].contains("usage"));
  readings->ticks = {{0, 0, 0, 8, 0, 0, 0, 0}, {0, 0, 0, 4, 0, 0, 0, 0}, {0, 0, 0, 4, 0, 0, 0, 0}};
  EXPECT_EQ(Next()["cpu"]["cores"], Json::parse("[0,0]"));
}

TEST_F(SamplerTest, CachedReadingsAndTimings) {
  readings->graphics = Json{{"usage", 12.5}};
  readings->cost = 2ms;
  // Half of the memory is available and there are no page file figures, so the pressure is normal.
  readings->memory = MemoryStatus{16 * kGiB, 8 * kGiB, 0, 0};
  readings->volume = Json{{"name", "Local Disk (/)"}};
  readings->disk = DiskRates{-5, 1234.9};
  const Json first = sampler->Sample();
  EXPECT_EQ(first["gpu"]["usage"], 12.5);
  EXPECT_EQ(first["disk"], Json::parse(R"j({"name":"Local Disk (/)","read":0,"write":1234})j"));
  EXPECT_EQ(first["memory"]["pressure"], "normal");
  Next();
  EXPECT_EQ(readings->calls["gpu"], 1) << "cached for 1.9 s";
  Next();
  EXPECT_EQ(readings->calls["gpu"], 2);
  // The three samples span 2 s, well inside the 10 s for which these two readings are kept.
  EXPECT_EQ(readings->calls["kernelMemory"], 1);
  EXPECT_EQ(readings->calls["volume"], 1);
  // "gpu" is both a part and an inner reading: a computing sample counts its time twice.
  EXPECT_EQ(sampler->Timings().at("gpu"), 8ms);
}

TEST_F(SamplerTest, WrittenSample) {
  // The name is changed after construction to show that the sampler reads it at each sample, and
  // to check how the three special characters are escaped. Sections without data, and an uptime of
  // 0, are missing from the text.
  sampler->name = "<Lab & Co>";
  readings->graphics = Json{{"usage", 100.0}};
  const std::string text = base::WriteJson(sampler->Sample(), base::kJsonSorted);
  EXPECT_EQ(text,
            R"({"cpu":{"processes":0},"gpu":{"usage":100},)"
            R"("mac":{"display":{"h":1080,"w":1920},"model":"Test PC","name":"\u003cLab \u0026 Co\u003e"},"v":2})");
}

TEST_F(SamplerTest, PrintOneSampleForCountZero) {
  readings->graphics = Json{{"usage", 1.0}};
  readings->cost = 3ms;
  std::ostringstream out;
  // A count of 0 is raised to 1. With the thrown-away sample that makes two, 500 ms apart, so the
  // second still finds the graphics reading in the cache.
  Print(out, *sampler, 0);
  const std::string text = out.str();
  const std::string compact = base::WriteJson(sampler->Sample(), base::kJsonSorted);  // same shape, after Print
  EXPECT_EQ(text.find("// sample 1, "), 0u) << text;
  EXPECT_EQ(text.find("// sample 2"), std::string::npos);
  EXPECT_NE(text.find("\n  \"cpu\": {\n    \"processes\": 0\n  },\n"), std::string::npos) << text;
  // The graphics reading ran once (the thrown-away sample) in 3 ms, counted as part and reading: 6 ms over 2.
  EXPECT_NE(text.find("// CPU ms per sample by part (nested parts counted in theirs too): gpu 3.00, "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("json 0.00"), std::string::npos);
  // The fake's own processor time is constant, so the difference is 0.
  EXPECT_NE(text.find("// CPU: 0.00 ms per sample after the first (this process and iw; printing included)\n"),
            std::string::npos)
      << text;
  // Print closes the readings once, and the sample taken after it still works.
  EXPECT_EQ(readings->calls["close"], 1);
  EXPECT_GT(compact.size(), 2u);
}

}  // namespace
}  // namespace quillmere::stats

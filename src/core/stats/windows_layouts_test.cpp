// The Windows readings' layouts and rules, on records laid out as Windows
// lays them out.

#include "core/stats/windows_layouts.h"

#include <cstring>

#include <gtest/gtest.h>

#include "core/stats/sampler.h"

namespace quillmere::stats::win {
namespace {

using base::Json;

// A record being laid out: values put at their offsets, little-endian.
struct Layout {
  // Bytes that are never set stay zero, and the tests lean on that: a field left out of a record
  // reads as 0.
  explicit Layout(size_t n) : b(n, 0) {}
  template <class T>
  Layout& At(size_t off, T v) {
    // The size given at construction is a minimum, not a limit. A value past the end grows the
    // buffer with zeros, which is how the process list starts from Layout list(0).
    if (b.size() < off + sizeof(T)) b.resize(off + sizeof(T), 0);
    // Copied bytewise, so a field may sit at an unaligned offset. The bytes land in the host's own
    // order, so the layout is little-endian only on a little-endian host.
    std::memcpy(b.data() + off, &v, sizeof(T));
    return *this;
  }
  Layout& Text16(size_t off, const std::u16string& s) {
    // Two bytes for each unit and no terminator, so a reader must take the length from the record
    // that points at the text.
    for (size_t i = 0; i < s.size(); ++i) At<uint16_t>(off + 2 * i, uint16_t(s[i]));
    return *this;
  }
  std::vector<uint8_t> b;
};

// Each record takes 48 bytes. The result holds one entry per record after a leading entry that
// sums them, so two records give three entries.
TEST(WindowsLayouts, ProcessorRecordsGiveUserSystemAndIdleSlots) {
  Layout r(96);
  r.At<int64_t>(0, 100).At<int64_t>(8, 300).At<int64_t>(16, 50);    // idle, kernel (with idle), user
  r.At<int64_t>(48, 500).At<int64_t>(56, 400).At<int64_t>(64, 10);  // kernel below idle: no system time
  const TickList t = TicksFromProcessorRecords(r.b);
  ASSERT_EQ(t.size(), 3u);
  // System time is kernel less idle: 300 - 100 = 200.
  EXPECT_EQ(t[1], (Ticks{50, 0, 200, 100, 0, 0, 0, 0}));
  // Here 400 - 500 would go below zero, so the system slot is held at 0 and the idle time stays as
  // read.
  EXPECT_EQ(t[2], (Ticks{10, 0, 0, 500, 0, 0, 0, 0}));
  EXPECT_EQ(t[0], (Ticks{60, 0, 200, 600, 0, 0, 0, 0}));
  // One byte short of a record gives no entries at all, not even the sum.
  EXPECT_TRUE(TicksFromProcessorRecords(std::vector<uint8_t>(47)).empty());
}

TEST(WindowsLayouts, TheProcessListIsWalkedWithinItsLengthAndNamesOnlyFromInsideIt) {
  // The address the list is taken to have been filled at. Name pointers inside it are absolute, so
  // the parser has to subtract this to find the text: base + 768 becomes offset 768.
  const uint64_t base = 0x7000'0000;
  Layout list(0);
  // The idle process, then "Code.exe", then one whose name points outside the list.
  list.At<uint32_t>(0, 256).At<uint64_t>(80, 0);
  // The first field is the distance to the next record. The name's length at 56 counts bytes, so
  // "Code.exe" with 8 characters has 16.
  list.At<uint32_t>(256, 256).At<int64_t>(256 + 8, 4096).At<uint64_t>(256 + 32, 77).At<int64_t>(256 + 40, 10)
      .At<int64_t>(256 + 48, 20).At<uint16_t>(256 + 56, 16).At<uint64_t>(256 + 64, base + 768)
      .At<uint64_t>(256 + 80, 1200).At<uint64_t>(256 + 88, 4).At<uint64_t>(256 + 144, 8192);
  // A distance of 0 marks the last record. Its name pointer lies far beyond the list, so the name
  // must come back empty while the process itself is still counted.
  list.At<uint32_t>(512, 0).At<uint16_t>(512 + 56, 8).At<uint64_t>(512 + 64, base + 100000).At<uint64_t>(512 + 80, 9);
  list.Text16(768, u"Code.exe");
  const auto procs = ParseProcessList(list.b, base);
  ASSERT_EQ(procs.size(), 3u);
  // The record with process id 0 carries no name, so the parser supplies this one. Process 9 also
  // lacks a usable name but stays unnamed.
  EXPECT_EQ(procs[0].name, "System Idle Process");
  EXPECT_EQ(procs[1].name, "Code.exe");
  EXPECT_EQ(procs[1].pid, 1200);
  EXPECT_EQ(procs[1].ppid, 4);
  EXPECT_EQ(procs[1].created, 77u);
  // Only the sum, 10 + 20, is checked, so this would not notice the two times being swapped.
  EXPECT_EQ(procs[1].user + procs[1].kernel, 30u);
  EXPECT_EQ(procs[1].private_bytes, 4096);
  EXPECT_EQ(procs[1].working_set, 8192);
  EXPECT_EQ(procs[2].name, "");
  // A list cut short ends where its length does.
  EXPECT_EQ(ParseProcessList(std::span(list.b).first(600), base).size(), 2u);
}

TEST(WindowsLayouts, PageFilesAndPerformanceInformation) {
  Layout pf(56);
  // Sizes are in pages: after the distance to the next record come the total at 4 and the use at
  // 8. The sums are scaled by the page size, so 1000 + 500 pages become 1500 * 4096 bytes.
  pf.At<uint32_t>(0, 40).At<uint32_t>(4, 1000).At<uint32_t>(8, 10);
  pf.At<uint32_t>(40, 0).At<uint32_t>(44, 500).At<uint32_t>(48, 5);
  const PageFiles two = ParsePageFiles(pf.b, 4096);
  EXPECT_EQ(two.total, 1500u * 4096);
  EXPECT_EQ(two.used, 15u * 4096);
  // No records is a valid reading, with both figures 0.
  const PageFiles none = ParsePageFiles({}, 4096);
  EXPECT_EQ(none.total + none.used, 0u);

  Layout perf(104);
  perf.At<uint64_t>(48, 300).At<uint64_t>(72, 20).At<uint64_t>(80, 4096);
  const PerformanceInfo p = ParsePerformanceInfo(perf.b);
  EXPECT_EQ(p.system_cache, 300u);
  EXPECT_EQ(p.kernel_nonpaged, 20u);
  EXPECT_EQ(p.page_size, 4096u);
  // With 100 of the 104 bytes the record is not read, and the page size stays 0. Code that divides
  // by it must allow for that.
  EXPECT_EQ(ParsePerformanceInfo(std::span(perf.b).first(100)).page_size, 0u);
}

TEST(WindowsLayouts, CoreRecordsGiveEachLogicalProcessorItsClassAcrossGroups) {
  Layout r(144);
  // Group 0 processors 0 to 7 of class 1; a record of another relationship; group 1 processors 0 to 7 of class 0.
  r.At<uint32_t>(0, 0).At<uint32_t>(4, 48).At<uint8_t>(9, 1).At<uint16_t>(30, 1).At<uint64_t>(32, 0xFF).At<uint16_t>(40, 0);
  // The reader must still use this record's size, 48, to step over it to the next one.
  r.At<uint32_t>(48, 3).At<uint32_t>(52, 48);
  r.At<uint32_t>(96, 0).At<uint32_t>(100, 48).At<uint8_t>(105, 0).At<uint16_t>(126, 1).At<uint64_t>(128, 0xFF)
      .At<uint16_t>(136, 1);
  // The second argument gives the first processor number of each group. Bit 7 of group 1's mask is
  // therefore processor 8 + 7 = 15.
  const auto classes = ParseCoreClasses(r.b, {0, 8});
  ASSERT_EQ(classes.size(), 16u);
  EXPECT_EQ(classes.at(0), 1);
  EXPECT_EQ(classes.at(15), 0);
  // Neighbouring processors of one class form one level, and the higher class is the one called
  // Performance.
  EXPECT_EQ(Levels(classes, 16), Json::parse(R"([{"name":"Performance","first":0,"count":8},
                                                 {"name":"Efficiency","first":8,"count":8}])"));
  // A group without an offset is not read; a record running past the buffer stops the reading.
  EXPECT_EQ(ParseCoreClasses(r.b, {0}).size(), 8u);
  // The third record now claims 4000 bytes of a 144-byte buffer. Its eight processors are dropped
  // and the eight already read remain.
  r.At<uint32_t>(100, 4000);
  EXPECT_EQ(ParseCoreClasses(r.b, {0, 8}).size(), 8u);
}

TEST(WindowsLayouts, GraphicsCountersPickTheBusiestHardwareAdapter) {
  const std::string a = "luid_0x00000000_0x0000D1A5_phys_0", b = "luid_0x00000000_0x0000BEEF_phys_0";
  const InstanceKeys k = AdapterOf("pid_1200_" + a + "_eng_3_engtype_3D");
  EXPECT_EQ(k.adapter, a);
  EXPECT_EQ(k.engine, "eng_3");
  // The physical index is cut off and the letters are lowered, giving the form in which the
  // hardware adapters are listed further down.
  EXPECT_EQ(LuidOf(k.adapter), "luid_0x00000000_0x0000d1a5");
  EXPECT_EQ(AdapterOf("pid_1_" + a).engine, "");
  EXPECT_EQ(AdapterOf("no adapter here").adapter, "");

  // Use of one engine is summed over processes, so the first adapter has 25 + 15 = 40 and the
  // second 40 from a single process. The equal figures leave the memory to show which adapters
  // were counted.
  const std::map<std::string, double> util = {{"pid_1_" + a + "_eng_0_engtype_3D", 25},
                                              {"pid_2_" + a + "_eng_0_engtype_3D", 15},
                                              {"pid_3_" + b + "_eng_1_engtype_Copy", 40}};
  const std::map<std::string, double> dedicated = {{a, 1000}, {b, 5000.7}};
  EXPECT_EQ(GpuSection(util, dedicated, {}, std::nullopt), Json::parse(R"({"usage":40,"memory":5000})"));
  // Only hardware adapters count; none at all gives no section.
  EXPECT_EQ(GpuSection(util, dedicated, {}, std::set<std::string>{"luid_0x00000000_0x0000d1a5"}),
            Json::parse(R"({"usage":40,"memory":1000})"));
  // An empty set means no hardware adapter was found, whereas nullopt above means there is no
  // filter.
  EXPECT_TRUE(GpuSection(util, dedicated, {}, std::set<std::string>{}).empty());
  // The sum is capped at 100, and without memory readings the memory key is left out.
  EXPECT_EQ(GpuSection({{"pid_1_" + a + "_eng_0", 130}}, {}, {}, std::nullopt), Json::parse(R"({"usage":100})"));
}

TEST(WindowsLayouts, TemperaturesAndPassiveLimitingMakeTheThermalState) {
  struct Case {
    // The values in hp are tenths of a kelvin and those in plain whole kelvins: 3530 gives 353.0 -
    // 273.15 = 79.85, shown as 79.9, and 330 gives 56.9.
    std::map<std::string, double> hp, plain, passive;
    Json want;
  };
  // The rows sit on either side of the steps between states. A passive value of 50 makes a 79.9
  // degree reading serious, while 100 means no limiting. A zero in hp counts as no reading, so
  // plain is used instead.
  const std::vector<Case> cases = {
      {{{"z", 3530}}, {}, {}, Json::parse(R"({"thermal":"nominal","temps":{"cpu":79.9}})")},
      {{{"z", 3580}}, {}, {}, Json::parse(R"({"thermal":"fair","temps":{"cpu":84.9}})")},
      {{{"z", 3530}}, {}, {{"z", 50}}, Json::parse(R"({"thermal":"serious","temps":{"cpu":79.9}})")},
      {{{"z", 3730}}, {}, {}, Json::parse(R"({"thermal":"serious","temps":{"cpu":99.9}})")},
      {{{"z", 3740}}, {}, {}, Json::parse(R"({"thermal":"critical","temps":{"cpu":100.9}})")},
      {{{"z", 0}}, {{"z", 330}}, {}, Json::parse(R"({"thermal":"nominal","temps":{"cpu":56.9}})")},
      {{}, {}, {{"z", 100}}, Json::parse(R"({"thermal":"nominal"})")},  // counters but no temperature
      {{}, {}, {}, Json::object()},
  };
  // The wanted JSON is printed on failure, since one loop runs all the rows and the line number
  // alone would not tell them apart.
  for (const auto& c : cases) EXPECT_EQ(ThermalSection(c.hp, c.plain, c.passive), c.want) << c.want.dump();
}

TEST(WindowsLayouts, PowerStatusAndTheBatteryDevice) {
  Json desktop = Json::object();
  // With these flag and percentage values no battery fields may appear, not even a 255 percent
  // charge.
  AddPowerStatus(desktop, {.ac_line = 1, .battery_flag = 128, .battery_percent = 255}, Json::object());
  EXPECT_EQ(desktop, Json::parse(R"({"onAC":true})"));

  Layout info(36), status(16);
  info.At<uint32_t>(0, 0x80000000u).At<uint32_t>(12, 50000).At<uint32_t>(16, 45000).At<uint32_t>(32, 321);
  status.At<uint32_t>(4, 3000).At<uint32_t>(8, 12000).At<int32_t>(12, 2000);
  const Json battery = BatteryFromRecords(info.b, status.b);
  // Health is 45000 * 100 / 50000 = 90. The capacities are converted with the voltage: 45000 *
  // 1000 / 12000 = 3750, and 50000 * 1000 / 12000 is cut down to 4166.
  EXPECT_EQ(battery, Json::parse(R"({"cycles":321,"health":90,"capacity":3750,"designCapacity":4166,
                                    "rate":2000,"now":3000,"fullMWh":45000})"));
  Layout small_full(36);
  small_full.At<uint32_t>(0, 0x80000000u).At<uint32_t>(12, 6000).At<uint32_t>(16, 5000);
  Layout charging(16);
  charging.At<uint32_t>(4, 3000).At<uint32_t>(8, 0xFFFFFFFF).At<int32_t>(12, 2000);
  Json power = Json::object();
  AddPowerStatus(power, {.ac_line = 1, .battery_flag = 8, .battery_percent = 60},
                 BatteryFromRecords(small_full.b, charging.b));
  EXPECT_EQ(power["minutesLeft"], 60);  // (5000 - 3000) * 60 / 2000
  // The rate is only an input for the minutes and watts, so it must not reach the finished
  // section.
  EXPECT_FALSE(power.contains("rate"));
  EXPECT_EQ(power["charging"], true);
  EXPECT_EQ(power["charged"], false);

  Layout draining(16);
  // A negative rate means the battery is draining; -7500 becomes 7.5 watts.
  draining.At<uint32_t>(4, 3000).At<int32_t>(12, -7500);
  Json on_battery = Json::object();
  AddPowerStatus(on_battery, {.ac_line = 0, .battery_flag = 0, .battery_percent = 40, .life_time = 3600},
                 BatteryFromRecords(small_full.b, draining.b));
  // While draining, the system's own estimate is used: 3600 seconds are 60 minutes. The charge and
  // rate would have given 3000 * 60 / 7500 = 24.
  EXPECT_EQ(on_battery["minutesLeft"], 60);
  EXPECT_EQ(on_battery["systemWatts"], 7.5);
  EXPECT_EQ(on_battery["onAC"], false);
  // Not a system battery, or a record cut short: nothing.
  EXPECT_TRUE(BatteryFromRecords(Layout(36).b, status.b).empty());
  EXPECT_TRUE(BatteryFromRecords(std::span(info.b).first(35), status.b).empty());
}

TEST(WindowsLayouts, TheMachinesIdentity) {
  struct Case {
    std::map<std::string, std::string> values;
    uint32_t build;
    Json want;
  };
  // The first row collapses runs of spaces, strips the marks and the trailing CPU from the chip,
  // and names build 22631 Windows 11 although the product name says 10. The second must not repeat
  // a maker that already begins the product name, and drops a zero UBR. The third treats
  // placeholder texts as missing.
  const std::vector<Case> cases = {
      {{{"SystemManufacturer", "LENOVO"}, {"SystemProductName", "21CB  0012US"}, {"SystemVersion", "ThinkPad X1 Carbon"},
        {"ProcessorNameString", "12th Gen Intel(R) Core(TM) i7-1260P   CPU"}, {"ProductName", "Windows 10 Pro"},
        {"DisplayVersion", "23H2"}, {"UBR", "2861"}},
       22631,
       Json::parse(R"({"model":"21CB 0012US","modelName":"LENOVO ThinkPad X1 Carbon","chip":"12th Gen Intel Core i7-1260P",
                      "os":"Windows 11 Pro 23H2","build":"22631.2861"})")},
      {{{"SystemManufacturer", "Dell Inc."}, {"SystemProductName", "Dell Inc. XPS 13"}, {"ProductName", "Windows 10 Home"},
        {"UBR", "0"}},
       19045,
       Json::parse(R"({"model":"Dell Inc. XPS 13","modelName":"Dell Inc. XPS 13","os":"Windows 10 Home","build":"19045"})")},
      {{{"SystemManufacturer", "System manufacturer"}, {"SystemProductName", "To Be Filled By O.E.M."}},
       0,
       Json::parse(R"({"model":"Windows PC","os":"Windows"})")},
  };
  for (const auto& c : cases) EXPECT_EQ(Identity(c.values, c.build), c.want) << c.want.dump();
}

TEST(WindowsLayouts, NetworkKindsBandsAndTheSystemDrive) {
  EXPECT_EQ(NetKind(71, 0, true), "wifi");
  EXPECT_EQ(NetKind(6, 14, false), "vpn");
  EXPECT_EQ(NetKind(53, 0, false), "vpn");
  EXPECT_EQ(NetKind(6, 0, true), "ethernet");
  // The same interface type as the line above; only the last argument separates ethernet from
  // other.
  EXPECT_EQ(NetKind(6, 0, false), "other");
  EXPECT_EQ(Band(36), "5 GHz");
  EXPECT_EQ(Band(6), "2.4 GHz");
  // A number between the known ranges gives an empty text, not the nearest band.
  EXPECT_EQ(Band(20), "");
  EXPECT_EQ(Band(200), "6 GHz");
  EXPECT_EQ(SystemDrive(""), "C:");
  EXPECT_EQ(SystemDrive("D:\\"), "D:");
  // Anything but a letter followed by a colon falls back to C:, as the empty text does.
  EXPECT_EQ(SystemDrive("DD"), "C:");
}

}  // namespace
}  // namespace quillmere::stats::win

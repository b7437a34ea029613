/*
 * Decodes raw Windows records, counter instance names and registry text into plain structures and
 * JSON sections. Record parsers read fields at fixed offsets through Le, checking the buffer
 * length first, and the variable-length lists are walked by the offset or size stored in the
 * entry. The JSON builders leave out a key when its figure is absent or implausible, so a reader
 * has to treat a missing key as unknown. BatteryFromRecords feeds AddPowerStatus, which adds to
 * the power object that ThermalSection can start. No state is kept between calls.
 */
#include "core/stats/windows_layouts.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/stats/sampler.h"

namespace quillmere::stats::win {

namespace {

using base::Json;

// The caller must have checked that at + sizeof(T) lies within b. Copying the bytes, rather than
// casting the pointer, allows any alignment.
template <class T>
T Le(Bytes b, size_t at) {
  T v{};
  std::memcpy(&v, b.data() + at, sizeof(T));  // every Windows this runs on is little-endian
  return v;
}

// Appends one code point as UTF-8 in one to four bytes; U+20AC, for example, becomes E2 82 AC.
void Put(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// UTF-16 units from bytes; an unpaired surrogate becomes U+FFFD.
std::string FromUtf16(Bytes b) {
  std::string out;
  const size_t n = b.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = Le<uint16_t>(b, 2 * i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      const uint32_t lo = Le<uint16_t>(b, 2 * i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // A surrogate pair carries ten bits in each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200
        // = U+1F600. The extra increment skips the low half just used.
        Put(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    Put(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
  return out;
}

std::string Lower(std::string s) {
  // The cast matters because std::tolower is undefined for negative char values other than EOF.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// White-space runs made single spaces, none at either end.
std::string Collapse(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // The space is only remembered here and written before the next visible character, so
      // leading and trailing runs leave nothing.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string Value(const std::map<std::string, std::string>& values, const char* name) {
  const auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

void ReplaceAll(std::string& s, const std::string& what, const std::string& with) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // cannot loop forever.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

bool ValidCapacity(uint32_t v) { return v != 0 && v != 0xFFFFFFFF; }

}  // namespace

// Kernel time includes idle time, so idle is subtracted to get the system share. A record with
// idle 70, kernel 90 and user 10 becomes {10, 0, 20, 70}; slot 1 stays 0. Negative figures count
// as 0, and trailing bytes short of a whole record are ignored.
TickList TicksFromProcessorRecords(Bytes records) {
  constexpr size_t kRecord = 48;
  const size_t n = records.size() / kRecord;
  if (n == 0) return {};
  TickList list(n + 1, Ticks{});
  for (size_t k = 0; k < n; ++k) {
    const size_t at = k * kRecord;
    const int64_t idle = std::max<int64_t>(Le<int64_t>(records, at), 0);
    const int64_t kernel = Le<int64_t>(records, at + 8);
    const int64_t user = std::max<int64_t>(Le<int64_t>(records, at + 16), 0);
    Ticks& t = list[k + 1];
    t[0] = uint64_t(user);
    t[2] = uint64_t(std::max<int64_t>(kernel - idle, 0));
    t[3] = uint64_t(idle);
    for (size_t s = 0; s < t.size(); ++s) list[0][s] += t[s];
  }
  return list;
}

std::vector<ProcessInfo> ParseProcessList(Bytes list, uint64_t base) {
  std::vector<ProcessInfo> out;
  // An entry's fixed part must fit in full before it is read. Entries are linked by a relative
  // offset in their first four bytes, where 0 marks the last one.
  for (size_t at = 0; at + 256 <= list.size();) {
    ProcessInfo p;
    p.private_bytes = Le<int64_t>(list, at + 8);
    p.created = Le<uint64_t>(list, at + 32);
    p.user = uint64_t(std::max<int64_t>(Le<int64_t>(list, at + 40), 0));
    p.kernel = uint64_t(std::max<int64_t>(Le<int64_t>(list, at + 48), 0));
    p.pid = int(Le<uint64_t>(list, at + 80));
    p.ppid = int(Le<uint64_t>(list, at + 88));
    p.working_set = int64_t(Le<uint64_t>(list, at + 144));
    if (p.pid == 0) {
      p.name = "System Idle Process";
    } else {
      const uint16_t len = Le<uint16_t>(list, at + 56);
      const uint64_t ptr = Le<uint64_t>(list, at + 64);
      // The order of these tests matters: ptr >= base keeps the subtraction from wrapping, and the
      // offset check does the same for the remaining length. A name that fails leaves p.name
      // empty, but the process is still listed.
      if (ptr >= base && ptr - base <= list.size() && len <= list.size() - (ptr - base)) {
        p.name = FromUtf16(list.subspan(size_t(ptr - base), len & ~1u));
      }
    }
    out.push_back(std::move(p));
    const uint32_t next = Le<uint32_t>(list, at);
    if (next == 0) break;
    at += next;
  }
  return out;
}

PageFiles ParsePageFiles(Bytes list, uint64_t page_size) {
  PageFiles pf;
  for (size_t at = 0; at + 16 <= list.size();) {
    // The record counts pages: 1000 pages of 4096 bytes add 4096000 to the total.
    pf.total += uint64_t(Le<uint32_t>(list, at + 4)) * page_size;
    pf.used += uint64_t(Le<uint32_t>(list, at + 8)) * page_size;
    const uint32_t next = Le<uint32_t>(list, at);
    if (next == 0) break;
    at += next;
  }
  return pf;
}

std::map<int, uint8_t> ParseCoreClasses(Bytes records, const std::vector<int>& group_offsets) {
  std::map<int, uint8_t> classes;
  for (size_t at = 0; at + 8 <= records.size();) {
    const uint32_t relationship = Le<uint32_t>(records, at);
    const uint32_t size = Le<uint32_t>(records, at + 4);
    // A zero size would repeat the same record forever, and one past the end would let the reads
    // below leave the buffer. Either ends the walk, keeping the classes found so far.
    if (size == 0 || size > records.size() - at) break;
    if (relationship == 0 && size >= 32) {
      const uint8_t cls = records[at + 9];
      const uint16_t groups = Le<uint16_t>(records, at + 30);
      for (uint16_t j = 0; j < groups; ++j) {
        const size_t entry = 32 + 16 * size_t(j);
        // The mask and group number take the first 10 bytes of a 16-byte entry, so both must lie
        // within this record whatever its group count says.
        if (entry + 10 > size) break;
        const uint64_t mask = Le<uint64_t>(records, at + entry);
        const uint16_t group = Le<uint16_t>(records, at + entry + 8);
        if (group >= group_offsets.size()) continue;
        for (int b = 0; b < 64; ++b) {
          // Bit b of the mask is processor b of its group. With group 1 starting at index 64, bit
          // 3 sets the class of processor 67.
          if (mask >> b & 1) classes[group_offsets[group] + b] = cls;
        }
      }
    }
    at += size;
  }
  return classes;
}

// For "pid_8_luid_0x0_0xA1_phys_0_eng_3_engtype_3D" the adapter is "luid_0x0_0xA1_phys_0" and the
// engine "eng_3". Memory instances without an engine part still get an adapter; without a luid or
// phys part both keys stay empty.
InstanceKeys AdapterOf(const std::string& instance) {
  InstanceKeys k;
  const size_t luid = instance.find("luid_");
  if (luid == std::string::npos) return k;
  const size_t phys = instance.find("_phys_", luid);
  if (phys == std::string::npos) return k;
  size_t end = phys + 6;
  while (end < instance.size() && std::isdigit(static_cast<unsigned char>(instance[end]))) ++end;
  k.adapter = instance.substr(luid, end - luid);
  const size_t eng = instance.find("eng_", end);
  if (eng != std::string::npos) {
    const size_t stop = instance.find('_', eng + 4);
    k.engine = instance.substr(eng, stop == std::string::npos ? std::string::npos : stop - eng);
  }
  return k;
}

std::string LuidOf(const std::string& adapter) { return Lower(adapter.substr(0, adapter.find("_phys_"))); }

Json GpuSection(const std::map<std::string, double>& utilization, const std::map<std::string, double>& dedicated,
                const std::map<std::string, double>& shared, const std::optional<std::set<std::string>>& hardware) {
  // An empty set means there is no hardware adapter, so there is no section. An absent set means
  // unknown, and the filter further down is then skipped.
  if (hardware && hardware->empty()) return Json::object();
  struct Adapter {
    std::string key;
    std::map<std::string, double> engines;
    double memory = 0;
  };
  std::vector<Adapter> adapters;  // in the order met
  // A later call may grow the vector and move its elements, so use the returned reference at once
  // and do not keep it.
  auto of = [&](const std::string& key) -> Adapter& {
    for (auto& a : adapters) {
      if (a.key == key) return a;
    }
    adapters.push_back({key, {}, 0});
    return adapters.back();
  };
  for (const auto& [instance, v] : utilization) {
    const InstanceKeys k = AdapterOf(instance);
    // Instances of the same engine, such as those of different processes, are summed. 30 and 25 on
    // eng_0 make that engine 55 percent busy.
    if (!k.adapter.empty() && !k.engine.empty()) of(k.adapter).engines[k.engine] += v;
  }
  for (const auto* memory : {&dedicated, &shared}) {
    for (const auto& [instance, v] : *memory) {
      if (const InstanceKeys k = AdapterOf(instance); !k.adapter.empty()) of(k.adapter).memory += v;
    }
  }
  const Adapter* best = nullptr;
  double best_busy = 0;
  for (const auto& a : adapters) {
    if (a.engines.empty() || (hardware && !hardware->contains(LuidOf(a.key)))) continue;
    double busy = 0;
    // An adapter is as busy as its busiest engine; engines work side by side, so their loads are
    // not added. On a tie the adapter with more memory in use wins.
    for (const auto& [_, v] : a.engines) busy = std::max(busy, v);
    if (best == nullptr || busy > best_busy || (busy == best_busy && a.memory > best->memory)) {
      best = &a;
      best_busy = busy;
    }
  }
  if (best == nullptr) return Json::object();
  // Summed instance values can pass 100, hence the cap.
  Json gpu = {{"usage", Round1(std::min(best_busy, 100.0))}};
  if (const auto bytes = int64_t(best->memory); bytes > 0) gpu["memory"] = bytes;
  return gpu;
}

Json ThermalSection(const std::map<std::string, double>& high_precision, const std::map<std::string, double>& plain,
                    const std::map<std::string, double>& passive) {
  double hottest = 0;
  auto count = [&](double celsius) {
    // Readings outside 5 to 130 degrees are taken as implausible and ignored, which leaves hottest
    // at 0 when no zone gives a usable value.
    if (celsius >= 5 && celsius <= 130) hottest = std::max(hottest, celsius);
  };
  // High-precision values are tenths of a kelvin: 3231.5 gives 323.15 - 273.15 = 50 degrees. The
  // plain counters, in whole kelvins, are consulted only when none of these was usable.
  for (const auto& [_, v] : high_precision) count(v / 10 - 273.15);
  if (hottest <= 0) {
    for (const auto& [_, v] : plain) count(v - 273.15);
  }
  bool limiting = false;
  for (const auto& [_, v] : passive) limiting = limiting || (v > 0 && v < 100);
  Json power = Json::object();
  if (high_precision.empty() && plain.empty() && passive.empty()) return power;
  std::string state = hottest >= 100 ? "critical" : hottest >= 93 ? "serious" : hottest >= 83 ? "fair" : "nominal";
  // A passive limit strictly between 0 and 100 raises the state to at least "serious" but never
  // lowers "critical".
  if (limiting && (state == "nominal" || state == "fair")) state = "serious";
  power["thermal"] = state;
  if (hottest > 0) power["temps"] = Json{{"cpu", Round1(hottest)}};
  return power;
}

void AddPowerStatus(Json& power, const PowerStatus& s, const Json& battery) {
  // Only 0 means running on battery, so an unknown line state such as the default 255 reports true
  // here. The charged and minutesLeft tests below compare with exact values instead.
  power["onAC"] = s.ac_line != 0;
  // Without a battery, or with an unknown percentage such as 255, onAC is the only key added.
  if ((s.battery_flag & 128) != 0 || s.battery_percent > 100) return;
  const bool charging = (s.battery_flag & 8) != 0;
  power["battery"] = s.battery_percent;
  power["charging"] = charging;
  power["charged"] = s.ac_line == 1 && !charging && s.battery_percent >= 100;
  if (s.ac_line == 0 && s.life_time != 0 && s.life_time != 0xFFFFFFFF) power["minutesLeft"] = s.life_time / 60;
  if (!battery.is_object()) return;
  for (const auto& [key, v] : battery.items()) {
    // These three are inputs to the sums below and stay out of the result. The others are copied
    // over, replacing a key of the same name set above.
    if (key != "rate" && key != "now" && key != "fullMWh") power[key] = v;
  }
  const int64_t rate = battery.value("rate", int64_t{0});
  if (charging && rate > 0 && battery.contains("fullMWh") && battery.contains("now")) {
    const int64_t full = battery["fullMWh"].get<int64_t>(), now = battery["now"].get<int64_t>();
    if (now < full) {
      // Time to full in minutes: with full 50000, now 20000 and rate 30000, 30000 * 60 / 30000 =
      // 60. Results of 0 or of two days and more are dropped.
      const int64_t m = (full - now) * 60 / rate;
      if (m > 0 && m < 2880) power["minutesLeft"] = m;
    }
  }
  // A negative rate is discharge in milliwatts, so -12500 gives 12.5 watts. It stands for the
  // whole system's draw only while the battery is the sole supply.
  if (rate < 0 && s.ac_line == 0) power["systemWatts"] = Round1(double(-rate) / 1000);
}

Json BatteryFromRecords(Bytes information, Bytes status) {
  Json b = Json::object();
  if (information.size() < 36) return b;
  const uint32_t caps = Le<uint32_t>(information, 0);
  if ((caps & 0x80000000u) == 0) return b;
  const uint32_t designed = Le<uint32_t>(information, 12), full = Le<uint32_t>(information, 16);
  if (const uint32_t cycles = Le<uint32_t>(information, 32); cycles != 0) b["cycles"] = cycles;
  const bool capacities = ValidCapacity(designed) && ValidCapacity(full);
  if (capacities) b["health"] = Round1(std::min(double(full) / double(designed) * 100, 100.0));
  // Health is a ratio and holds in any unit, so it is set before this return. The figures below
  // need real milliwatt-hours, which a battery with bit 30 set does not report.
  if (status.size() < 16 || (caps & 0x40000000u) != 0) return b;
  const uint32_t remaining = Le<uint32_t>(status, 4), voltage = Le<uint32_t>(status, 8);
  const uint32_t rate = Le<uint32_t>(status, 12);
  if (ValidCapacity(voltage) && capacities) {
    const double volts = double(voltage) / 1000;
    // Milliwatt-hours divided by volts give milliampere-hours: 50000 at 12500 mV is 50000 / 12.5 =
    // 4000.
    b["capacity"] = int64_t(double(full) / volts);
    b["designCapacity"] = int64_t(double(designed) / volts);
  }
  // The field is signed, negative while discharging, and 0x80000000 marks an unknown rate.
  if (rate != 0x80000000u) b["rate"] = int64_t(int32_t(rate));
  if (remaining != 0xFFFFFFFF && full != 0xFFFFFFFF) {
    b["now"] = remaining;
    b["fullMWh"] = full;
  }
  return b;
}

// Recognizes filler text left in firmware fields. Case and spacing are evened out first, and blank
// text counts as filler too.
bool Placeholder(const std::string& value) {
  const std::string v = Lower(std::string(Collapse(value)));
  return v.empty() || v.find("to be filled") != std::string::npos || v == "system product name" ||
         v == "system manufacturer" || v == "default string" || v == "not applicable";
}

Json Identity(const std::map<std::string, std::string>& values, uint32_t build) {
  Json id = Json::object();
  const std::string maker = Value(values, "SystemManufacturer"), product = Value(values, "SystemProductName"),
                    version = Value(values, "SystemVersion");
  if (!Placeholder(product)) {
    if (std::string model = Collapse(product); !model.empty()) id["model"] = model;
    std::string text = Lower(version).find("think") != std::string::npos ? version : product;
    // The maker is put in front unless the text already begins with it, so "Acme" and "Book 5"
    // give "Acme Book 5" while "ACME Book 5" stays as it is.
    if (!Placeholder(maker) && Lower(text).rfind(Lower(maker), 0) != 0) text = maker + " " + text;
    if (std::string name = Collapse(text); !name.empty()) id["modelName"] = name;
  }
  if (!id.contains("model")) id["model"] = "Windows PC";
  std::string chip = Value(values, "ProcessorNameString");
  // Removing these marks can leave double spaces, so Collapse has to run afterwards.
  for (const char* noise : {"(R)", "(TM)", "(tm)", " CPU"}) ReplaceAll(chip, noise, "");
  if (chip = Collapse(chip); !chip.empty()) id["chip"] = chip;
  std::string os = Value(values, "ProductName");
  if (os.empty()) os = "Windows";
  // Windows 11 still has "Windows 10" in its registry product name; the build number tells them
  // apart.
  if (build > 21999) {
    if (const size_t at = os.find("Windows 10"); at != std::string::npos) os.replace(at, 10, "Windows 11");
  }
  if (const std::string display = Value(values, "DisplayVersion"); !display.empty()) os += " " + display;
  if (os = Collapse(os); !os.empty()) id["os"] = os;
  if (build != 0) {
    std::string b = std::to_string(build);
    // Build 22631 with UBR 3007 becomes "22631.3007"; a missing or zero UBR leaves "22631".
    if (const std::string ubr = Value(values, "UBR"); !ubr.empty() && ubr != "0") b += "." + ubr;
    id["build"] = b;
  }
  return id;
}

// The order decides: a tunnel that presents itself as type 6 is "vpn", and type 6 without hardware
// behind it falls through to "other".
std::string NetKind(uint32_t if_type, uint32_t tunnel_type, bool hardware) {
  if (if_type == 71) return "wifi";
  if (tunnel_type != 0 || if_type == 23 || if_type == 53 || if_type == 131) return "vpn";
  if (if_type == 6 && hardware) return "ethernet";
  return "other";
}

std::string Band(uint32_t channel) {
  if (channel >= 1 && channel <= 14) return "2.4 GHz";
  if (channel >= 32 && channel <= 177) return "5 GHz";
  if (channel >= 178 && channel <= 233) return "6 GHz";
  return "";
}

// "D:\" becomes "D:", while a longer path such as "D:\Windows" falls back to "C:".
std::string SystemDrive(const std::string& variable) {
  std::string d = variable;
  if (!d.empty() && d.back() == '\\') d.pop_back();
  return d.size() == 2 && d[1] == ':' ? d : "C:";
}

PerformanceInfo ParsePerformanceInfo(Bytes record) {
  PerformanceInfo p;
  // A short record yields zeros throughout, including page_size, so a caller must not divide by it
  // unchecked.
  if (record.size() < 104) return p;
  p.system_cache = Le<uint64_t>(record, 48);
  p.kernel_nonpaged = Le<uint64_t>(record, 72);
  p.page_size = Le<uint64_t>(record, 80);
  return p;
}

}  // namespace quillmere::stats::win

#include "stats/proc_text.h"

#include <charconv>
#include <vector>

#include "base/fields.h"

namespace quillmere::stats {

namespace {

using base::Fields;
using base::ParseNumber;

template <class F>
void Lines(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    f(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
}

}  // namespace

TickList ParseProcStat(std::string_view text, int64_t ticks_per_second) {
  if (ticks_per_second <= 0) return {};
  const uint64_t unit = uint64_t(10'000'000 / ticks_per_second);  // 100-ns units per tick
  TickList list(1);
  Lines(text, [&](std::string_view line) {
    const auto f = Fields(line);
    if (f.size() < 5 || f[0].size() <= 3 || f[0].substr(0, 3) != "cpu") return;
    int n;
    if (!ParseNumber(f[0].substr(3), n)) return;
    // user nice system idle iowait irq softirq steal: the sampler's eight slots.
    Ticks t{};
    for (size_t i = 0; i < t.size() && i + 1 < f.size(); i++) {
      uint64_t v = 0;
      if (!ParseNumber(f[i + 1], v)) return;
      t[i] = v * unit;
    }
    for (size_t i = 0; i < t.size(); i++) list[0][i] += t[i];
    list.push_back(t);
  });
  if (list.size() == 1) return {};
  return list;
}

std::optional<PidStat> ParsePidStat(std::string_view text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  PidStat s;
  const auto head = Fields(text.substr(0, open));
  if (head.size() != 1 || !ParseNumber(head[0], s.pid)) return std::nullopt;
  s.name = std::string(text.substr(open + 1, close - open - 1));
  // Fields from the third on: state, ppid, ... utime (14), stime (15), ... starttime (22).
  const auto f = Fields(text.substr(close + 1));
  if (f.size() < 20) return std::nullopt;
  if (!ParseNumber(f[1], s.ppid) || !ParseNumber(f[11], s.user) || !ParseNumber(f[12], s.kernel) || !ParseNumber(f[19], s.start)) {
    return std::nullopt;
  }
  return s;
}

std::optional<Statm> ParseStatm(std::string_view text) {
  const auto f = Fields(text.substr(0, text.find('\n')));
  Statm s;
  if (f.size() < 3 || !ParseNumber(f[1], s.resident) || !ParseNumber(f[2], s.shared)) return std::nullopt;
  return s;
}

std::map<std::string, uint64_t> ParseMeminfo(std::string_view text) {
  std::map<std::string, uint64_t> values;
  Lines(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto f = Fields(line.substr(colon + 1));
    uint64_t v = 0;
    if (f.empty() || !ParseNumber(f[0], v)) return;
    if (f.size() > 1 && f[1] == "kB") v *= 1024;
    values[std::string(line.substr(0, colon))] = v;
  });
  return values;
}

std::map<std::string, DiskBytes> ParseDiskstats(std::string_view text) {
  std::map<std::string, DiskBytes> disks;
  Lines(text, [&](std::string_view line) {
    // major minor name reads merged sectors-read ms writes merged sectors-written ...
    const auto f = Fields(line);
    uint64_t read = 0, written = 0;
    if (f.size() < 10 || !ParseNumber(f[5], read) || !ParseNumber(f[9], written)) return;
    disks[std::string(f[2])] = {read * 512, written * 512};  // sectors are always 512 bytes here
  });
  return disks;
}

std::optional<std::set<int>> ParseCpuList(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::set<int> cpus;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const size_t dash = part.find('-');
    int from = 0, to = 0;
    if (dash == std::string_view::npos) {
      if (!ParseNumber(part, from)) return std::nullopt;
      to = from;
    } else if (!ParseNumber(part.substr(0, dash), from) || !ParseNumber(part.substr(dash + 1), to) || to < from ||
               to - from > 65536) {
      return std::nullopt;
    }
    for (int i = from; i <= to; i++) cpus.insert(i);
  }
  return cpus;
}

std::string UnescapeLabel(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    unsigned v = 0;
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
        ParseNumber(name.substr(i + 2, 2), v, 16)) {
      out += char(v);
      i += 3;
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace quillmere::stats

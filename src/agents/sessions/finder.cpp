#include <algorithm>
#include <charconv>
#include <deque>
#include <filesystem>
#include <sstream>

#include "agents/sessions/engine.h"
#include "agents/sessions/internal/usage.h"
#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/platform.h"
#include "core/base/unicode.h"

namespace quillmere::agents::sessions {
namespace {

constexpr std::string_view kShells[] = {"bash", "zsh",  "sh",   "fish",       "dash",
                                        "ksh",  "nu",   "pwsh", "powershell", "cmd"};
constexpr int kMaxSteps = 64;

bool IsShell(std::string_view name) { return std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells); }

std::string MuxKind(std::string_view name) {
  std::string lower = base::ToLower(name);
  const size_t colon = lower.find(':');
  if (colon != std::string::npos) lower.resize(colon);
  return lower;
}

std::optional<uint64_t> Unsigned(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Usage> ParseUsage(std::string_view text, double boot, double hz) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream in{std::string(text.substr(close + 1))};
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() <= 19) return std::nullopt;
  auto user = Unsigned(fields[11]), sys = Unsigned(fields[12]), start = Unsigned(fields[19]);
  if (!user || !sys || !start || hz <= 0) return std::nullopt;
  return Usage{*user + *sys, boot + static_cast<double>(*start) / hz};
}

Clock ReadClock(std::string_view root) {
  if (root == kSystemRoot && base::kWindows) return {0, 10'000'000};
  Clock c{0, 100};
  auto text = base::ReadFile(base::PathFromText(root) / "stat");
  if (!text) return c;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("btime ")) continue;
    std::string_view v = base::TrimSpace(std::string_view(line).substr(6));
    double d = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    c.boot = ec == std::errc() && p == v.data() + v.size() ? d : 0;
  }
  return c;
}

std::optional<Usage> ReadUsage(std::string_view root, int pid, double boot, double hz) {
  if (auto handled = internal::SystemUsage(root, pid)) return *handled;
  auto text = base::ReadFile(base::PathFromText(root) / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  return ParseUsage(*text, boot, hz);
}

int OwnerOf(std::string_view root, int pid) {
  auto text = base::ReadFile(base::PathFromText(root) / std::to_string(pid) / "status");
  if (!text) return -1;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    int uid = -1;
    if (!(fields >> uid)) return -1;
    return uid;
  }
  return -1;
}

Commands CommandsOf(int pid, const Table& table, const UsageReader& usage) {
  Commands out;
  std::set<int> counted;
  int newest_shell = 0;
  for (const Process& p : table.Descendants(pid)) {
    if (!IsShell(p.name) || counted.contains(p.pid)) continue;
    counted.insert(p.pid);
    out.pids.push_back(p.pid);
    for (const Process& below : table.Descendants(p.pid)) {
      if (counted.insert(below.pid).second) out.pids.push_back(below.pid);
    }
    if (auto u = usage(p.pid); u && u->start > out.newest) {
      out.newest = u->start;
      newest_shell = p.pid;
    }
  }
  if (newest_shell != 0) {
    for (const Process& below : table.Descendants(newest_shell)) {
      if (!IsShell(below.name)) {
        out.command = below.name;
        break;
      }
    }
  }
  return out;
}

const Tool* Finder::ToolOf(const Process& p) {
  if (auto it = known_.find(p.pid); it != known_.end() && it->second.name == p.name) return it->second.tool;
  const Tool* tool = nullptr;
  if (probe.arguments) {
    Arguments a = probe.arguments(p.pid);
    if (a.ok) tool = Match(a.exe, a.words);
  }
  known_[p.pid] = Known{p.name, tool};
  return tool;
}

int Finder::ClientApp(const std::string& kind, const Table& table, const std::set<int>& has_window) const {
  std::vector<int> clients;
  for (const auto& [pid, p] : table.Entries()) {
    if (p.tty != 0 && p.IsMultiplexer() && MuxKind(p.name) == kind) clients.push_back(pid);
  }
  std::sort(clients.begin(), clients.end());
  for (int c : clients) {
    const Process* p = table.Find(c);
    int cur = p ? p->ppid : 0;
    for (int steps = 0; cur > 1 && steps < kMaxSteps; ++steps) {
      if (has_window.contains(cur)) return cur;
      const Process* up = table.Find(cur);
      if (!up) break;
      cur = up->ppid;
    }
  }
  return 0;
}

int Finder::ConsoleApp(const Process& p, const Table& table, const std::set<int>& has_window) const {
  const int host = ConsoleHost(p.tty);
  if (host == 0) return 0;
  if (has_window.contains(host)) return host;
  int found = 0, count = 0;
  for (int pid : has_window) {
    const Process* w = table.Find(pid);
    if (w && base::ToLower(w->name) == "windowsterminal") {
      found = pid;
      ++count;
    }
  }
  return count == 1 ? found : 0;
}

std::pair<int, int> Finder::AppOf(const Process& p, const Table& table, const std::set<int>& has_window) const {
  int cur = p.ppid;
  for (int steps = 0; cur > 1 && steps < kMaxSteps; ++steps) {
    const Process* up = table.Find(cur);
    if (!up) break;
    if (has_window.contains(cur)) return {cur, 0};
    if (up->tty == 0 && up->IsMultiplexer()) {
      const std::string kind = MuxKind(up->name);
      return {ClientApp(kind, table, has_window), kind == "tmux" ? cur : 0};
    }
    cur = up->ppid;
  }
  return {ConsoleApp(p, table, has_window), 0};
}

std::vector<Found> Finder::Sessions(const Table& table, const std::set<int>& has_window, const UsageReader& usage) {
  std::vector<const Process*> candidates;
  for (const auto& [pid, p] : table.Entries()) {
    if (p.tty != 0 && p.InForeground()) candidates.push_back(&p);
  }
  std::sort(candidates.begin(), candidates.end(), [](const Process* a, const Process* b) {
    const bool la = a->pid == a->pgid, lb = b->pid == b->pgid;
    if (la != lb) return la;
    return a->pid < b->pid;
  });
  std::set<uint64_t> claimed;
  std::vector<Found> out;
  for (const Process* p : candidates) {
    if (claimed.contains(p->tty)) continue;
    const Tool* tool = ToolOf(*p);
    if (!tool || (mine && !mine(p->pid))) continue;
    auto u = usage(p->pid);
    if (!u) continue;
    claimed.insert(p->tty);
    Found f;
    f.pid = p->pid;
    f.start = u->start;
    f.cpu = u->ticks;
    f.tool = tool;
    f.tty = p->tty;
    if (probe.directory) f.dir = probe.directory(p->pid);
    if (probe.last_input) f.last_input = probe.last_input(p->tty);
    std::tie(f.app_pid, f.tmux) = AppOf(*p, table, has_window);
    out.push_back(std::move(f));
  }
  for (auto it = known_.begin(); it != known_.end();) {
    it = table.Find(it->first) ? std::next(it) : known_.erase(it);
  }
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
    return a.start != b.start ? a.start < b.start : a.pid < b.pid;
  });
  return out;
}

}  // namespace quillmere::agents::sessions

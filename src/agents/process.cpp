/*
 * Takes a snapshot of the running processes and answers questions about it. ReadTable, ReadProcess
 * and ProcProbe send kSystemRoot to the platform's functions and other roots to a proc folder,
 * whose stat files go through ParseStat. Table indexes its entries by pid and by parent, and
 * Descendants and MultiplexerSessions walk both. WindowsTable works out parents, terminals and
 * groups for a flat Windows list, so that it fits the same Table. TableCache shares one snapshot
 * between callers until it is too old.
 */
#include "agents/process.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "agents/activity/tail_file.h"
#include "core/base/ascii.h"
#include "core/base/path_text.h"
#include "core/base/platform.h"

namespace quillmere::agents {

namespace fs = std::filesystem;

namespace {

// Children returns a reference, so the empty answer has to outlive the call.
const std::vector<int> kNoChildren;

bool IsSpace(char c) { return base::kAsciiSpace.find(c) != std::string_view::npos; }

template <class T>
bool Decimal(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up: "12a" fails, as does an empty string or a number too large for
  // T.
  return ec == std::errc() && p == s.data() + s.size();
}

template <class T>
T Field(std::string_view s) {
  T v{};
  return Decimal(s, v) ? v : T{};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsConsoleHost(std::string_view name) {
  const std::string l = Lower(name);
  return l == "conhost.exe" || l == "openconsole.exe";
}

// Reads at most n bytes of a small file; "" on any failure. once: one read
// only (a proc folder's stat file comes whole from its first read).
std::string ReadHead(const fs::path& path, size_t n, bool once = false) {
  auto f = agents::activity::ReadOnlyFile::Open(path);
  if (!f) return {};
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = f->ReadAt(static_cast<int64_t>(got), out.data() + got, n - got);
    // A failed read ends the loop as the end of the file does, and the bytes read so far are kept.
    if (!r || *r == 0) break;
    got += *r;
    if (once) break;
  }
  out.resize(got);
  return out;
}

std::string LinkTarget(const fs::path& link) {
  std::error_code ec;
  auto target = fs::read_symlink(link, ec);
  if (ec) return {};
  std::string s = base::PathText(target);
  if constexpr (base::kWindows) std::replace(s.begin(), s.end(), '\\', '/');
  // Linux adds this to the link of a file that has been removed since it was opened.
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.size() >= kDeleted.size() && s.compare(s.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    s.resize(s.size() - kDeleted.size());
  }
  return s;
}

}  // namespace

bool Process::IsMultiplexer() const {
  return name.rfind("tmux", 0) == 0 || name == "screen" || name == "SCREEN" || name == "zellij";
}

Table::Table(std::vector<Process> processes) {
  entries_.reserve(processes.size());
  for (auto& p : processes) {
    children_[p.ppid].push_back(p.pid);
    // Copied first, because p is moved from in the next call. If a pid comes twice, the later
    // entry replaces the earlier.
    const int pid = p.pid;
    entries_.insert_or_assign(pid, std::move(p));
  }
}

const Process* Table::Find(int pid) const {
  auto it = entries_.find(pid);
  return it == entries_.end() ? nullptr : &it->second;
}

const std::vector<int>& Table::Children(int pid) const {
  auto it = children_.find(pid);
  return it == children_.end() ? kNoChildren : it->second;
}

// Goes breadth first, so children come before grandchildren. seen starts with pid itself, which
// keeps it out of the result and ends the walk even if the parent links form a loop. A child
// without an entry is skipped along with what is below it.
std::vector<Process> Table::Descendants(int pid) const {
  std::vector<Process> out;
  const auto& first = Children(pid);
  std::deque<int> queue(first.begin(), first.end());
  std::unordered_set<int> seen{pid};
  while (!queue.empty()) {
    const int id = queue.front();
    queue.pop_front();
    if (seen.count(id) != 0) continue;
    const Process* p = Find(id);
    if (p == nullptr) continue;
    seen.insert(id);
    out.push_back(*p);
    const auto& kids = Children(id);
    queue.insert(queue.end(), kids.begin(), kids.end());
  }
  return out;
}

// Takes the multiplexers without a terminal, and returns what runs below them but not the
// multiplexers themselves. One that has a terminal is passed over.
std::vector<Process> Table::MultiplexerSessions() const {
  std::vector<Process> out;
  for (const auto& [pid, p] : entries_) {
    if (p.tty != 0 || !p.IsMultiplexer()) continue;
    auto below = Descendants(pid);
    out.insert(out.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  }
  return out;
}

Table WindowsTable(const std::vector<WinProcess>& list) {
  std::unordered_map<int, const WinProcess*> by_pid;
  by_pid.reserve(list.size());
  for (const auto& p : list) by_pid[p.pid] = &p;

  // Windows reuses pids, so a process created after its supposed child cannot be the real parent;
  // the child then counts as having none.
  auto parent = [&](const WinProcess& p) -> const WinProcess* {
    auto it = by_pid.find(p.ppid);
    if (it == by_pid.end() || p.ppid == p.pid || p.created < it->second->created) return nullptr;
    return it->second;
  };
  auto client = [](const WinProcess& p) { return p.console != 0 && !IsConsoleHost(p.name); };
  auto top = [&](const WinProcess& p) {
    const WinProcess* up = parent(p);
    return up == nullptr || !client(*up) || up->console != p.console;
  };

  std::unordered_map<int, int> groups;
  // The shell at the top of a console is a group of its own; every program it
  // started leads a group holding everything below it.
  std::function<int(const WinProcess&, int)> group = [&](const WinProcess& p, int depth) -> int {
    if (auto it = groups.find(p.pid); it != groups.end()) return it->second;
    int g = p.pid;
    const WinProcess* up = parent(p);
    // With shell A at the top, B started by A and C by B: A is its own group, B stops because A is
    // a top, and C takes B's group. The depth limit ends the recursion on long chains or loops,
    // and the process reached there leads its own group.
    if (up != nullptr && !top(p) && !top(*up) && depth < 64) g = group(*up, depth + 1);
    groups[p.pid] = g;
    return g;
  };

  std::vector<Process> entries;
  entries.reserve(list.size());
  std::vector<const WinProcess*> tops;
  for (const auto& w : list) {
    Process p;
    p.pid = w.pid;
    const WinProcess* up = parent(w);
    p.ppid = up != nullptr ? w.ppid : 0;
    p.pgid = w.pid;
    p.foreground_group = -1;
    p.name = w.name;
    if (p.name.size() > 4 && Lower(std::string_view(p.name).substr(p.name.size() - 4)) == ".exe") {
      p.name.resize(p.name.size() - 4);
    }
    if (client(w)) {
      // The cast through uint32_t keeps a sign bit from spreading into the upper half, and
      // kConsoleBit tells TTYPath and TTYName that this is no device number.
      p.tty = static_cast<uint64_t>(static_cast<uint32_t>(w.console)) | kConsoleBit;
      p.pgid = p.foreground_group = group(w, 0);
      if (top(w)) tops.push_back(&w);
    }
    entries.push_back(std::move(p));
  }
  Table table(std::move(entries));
  // A console's number is looked up as a pid here, so its top program is handed over only when the
  // list holds that process.
  for (const WinProcess* t : tops) {
    if (by_pid.count(t->console) != 0) table.AdoptChild(t->console, t->pid);
  }
  return table;
}

// A name may itself hold spaces and parentheses, so it runs from the first "(" to the last ")".
// "42 (a) b) S 1 42 42 34816 42 0" gives the name "a) b", parent 1, group 42, terminal 34816 and
// foreground group 42. out is left alone when the text is refused.
bool ParseStat(std::string_view text, Process& out) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || open == 0 || close == std::string_view::npos || close < open) return false;
  int pid = 0;
  if (!Decimal(base::TrimAscii(text.substr(0, open)), pid)) return false;
  std::string_view rest = text.substr(close + 1, 96);
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSpace(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !IsSpace(rest[j])) ++j;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j;
  }
  // The 96-byte window may cut its last field short; asking for a seventh makes sure that the
  // sixth, the last one used, is whole.
  if (fields.size() < 7) return false;
  out = Process{};
  out.pid = pid;
  out.name = std::string(text.substr(open + 1, close - open - 1));
  out.ppid = Field<int>(fields[1]);
  out.pgid = Field<int>(fields[2]);
  out.tty = Field<uint64_t>(fields[4]);
  out.foreground_group = Field<int>(fields[5]);
  return true;
}

Table ReadTable(std::string_view root) {
  if (root == kSystemRoot) return internal::SystemTable();
  return internal::ProcFolderTable(std::string(root));
}

bool ReadProcess(std::string_view root, int pid, Process& out) {
  if (root == kSystemRoot) return internal::SystemProcess(pid, out);
  return internal::ProcFolderProcess(std::string(root), pid, out);
}

Probe ProcProbe(std::string_view root) {
  if (root == kSystemRoot) return internal::SystemProbe();
  return internal::ProcFolderProbe(std::string(root));
}

// The lock is held during the read, so callers arriving meanwhile wait and then share the new
// table if it is young enough for them. A max_age of zero reads anew each time. Tables handed out
// earlier stay valid after a replacement.
std::shared_ptr<const Table> TableCache::Recent(std::chrono::steady_clock::duration max_age) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!have_ || now - read_ >= max_age) {
    table_ = std::make_shared<const Table>(ReadTable(root_));
    read_ = now;
    have_ = true;
  }
  return table_;
}

// Linux keeps the major number in bits 8 to 19 and splits the minor between bits 0 to 7 and 20 up.
// 34816 is major 136, minor 0, so /dev/pts/0; 35073 is major 137, minor 1, so /dev/pts/257.
std::string TTYPath(uint64_t tty) {
  if ((tty & kConsoleBit) != 0) return {};
  const uint64_t major = (tty >> 8) & 0xfff;
  const uint64_t minor = (tty & 0xff) | ((tty >> 12) & 0xfff00);
  if (major >= 136 && major <= 143) return "/dev/pts/" + std::to_string(minor + (major - 136) * 256);
  if (major == 4 && minor < 64) return "/dev/tty" + std::to_string(minor);
  return {};
}

std::string TTYName(uint64_t tty) {
  if ((tty & kConsoleBit) != 0) return "console " + std::to_string(ConsoleHost(tty));
  std::string path = TTYPath(tty);
  if (path.empty()) return "?";
  return path.substr(5);
}

namespace internal {

Table PortableProcFolderTable(const std::string& root) {
  std::vector<Process> processes;
  std::error_code ec;
  fs::directory_iterator it(base::PathFromText(root), ec), end;
  if (ec) return Table();
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = base::PathText(it->path().filename());
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    Process p;
    const std::string stat = ReadHead(it->path() / "stat", 1024, true);
    // A process may end between the listing and this read; it is then left out.
    if (stat.empty() || !ParseStat(stat, p)) continue;
    processes.push_back(std::move(p));
  }
  return Table(std::move(processes));
}

bool ProcFolderProcess(const std::string& root, int pid, Process& out) {
  if (pid <= 0) return false;
  const std::string stat = ReadHead(base::PathFromText(root) / std::to_string(pid) / "stat", 1024, true);
  return !stat.empty() && ParseStat(stat, out);
}

Probe ProcFolderProbe(const std::string& root) {
  Probe probe;
  probe.arguments = [root](int pid) {
    Arguments a;
    const fs::path dir = base::PathFromText(root) / std::to_string(pid);
    std::string line = ReadHead(dir / "cmdline", 1 << 17);
    while (!line.empty() && line.back() == '\0') line.pop_back();
    if (line.empty()) return a;
    size_t i = 0;
    // Words are separated by NUL: "ls\0-l\0" has lost its last NUL above and gives "ls" and "-l".
    // An empty word in the middle is kept, those at the end are not.
    while (a.words.size() < kMaxArguments) {
      const size_t z = line.find('\0', i);
      a.words.push_back(line.substr(i, z == std::string::npos ? std::string::npos : z - i));
      if (z == std::string::npos) break;
      i = z + 1;
    }
    a.exe = LinkTarget(dir / "exe");
    // Only the command line decides this; exe may be empty when its link cannot be read.
    a.ok = true;
    return a;
  };
  // Unix terminals keep no input time that could be trusted.
  probe.last_input = [](uint64_t) { return base::Time{}; };
  probe.directory = [root](int pid) { return LinkTarget(base::PathFromText(root) / std::to_string(pid) / "cwd"); };
  return probe;
}

std::string TrimFolder(std::string folder) {
  // The length test spares a drive root: "C:\" stays, "C:\work\" becomes "C:\work".
  if (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
  return folder;
}

}  // namespace internal

}  // namespace quillmere::agents

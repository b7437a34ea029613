#pragma once
// The host's picture of every process on the computer, shaped like a unix
// process table: parent, process group, the foreground group of the
// terminal and the terminal itself. The agent features find agents by
// walking it from a terminal window's process down to what runs in its
// terminals. On Windows, where there are no ttys, a process attached to a
// console gets a terminal number made from its console host's id, and the
// console's process tree gives the groups (WindowsTable).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/format.h"

namespace quillmere::agents {

// The root that names this computer's own process list; any other root is
// read as a unix proc folder laid out like /proc (tests use such folders).
inline constexpr std::string_view kSystemRoot = "/proc";
// Bit 40 marks a terminal number that is a Windows console host's id.
inline constexpr uint64_t kConsoleBit = uint64_t{1} << 40;
inline constexpr size_t kMaxArguments = 64;

struct Process {
  int pid = 0;
  int ppid = 0;  // 0 when the process has no valid parent
  int pgid = 0;
  int foreground_group = 0;  // -1 on Windows outside a console
  uint64_t tty = 0;          // 0 for none
  std::string name;

  bool InForeground() const { return foreground_group > 0 && foreground_group == pgid; }
  bool IsMultiplexer() const;
};

// Built once, then shared read-only by everyone who got it.
class Table {
 public:
  Table() = default;
  explicit Table(std::vector<Process> processes);

  const Process* Find(int pid) const;
  const std::unordered_map<int, Process>& Entries() const { return entries_; }
  const std::vector<int>& Children(int pid) const;
  // Every process below pid, breadth first; pid itself is never included.
  std::vector<Process> Descendants(int pid) const;
  // The processes inside terminal multiplexer servers (a multiplexer without
  // a terminal), one server after another.
  std::vector<Process> MultiplexerSessions() const;
  // Makes parent the parent of child in the child lists only (console hosts).
  void AdoptChild(int parent, int child) { children_[parent].push_back(child); }

 private:
  std::unordered_map<int, Process> entries_;
  std::unordered_map<int, std::vector<int>> children_;
};

// One entry of the Windows process list.
struct WinProcess {
  int pid = 0;
  int ppid = 0;
  std::string name;     // with its extension
  int64_t created = 0;  // 100 ns units
  int console = 0;      // the console host's id; 0 when none or not looked up
};

// Shapes the Windows process list into a table: valid parents only, console
// clients in the foreground group of their console, console hosts made
// parents of the first process of each console they host.
Table WindowsTable(const std::vector<WinProcess>& list);

// One stat line of a proc folder; false when it is malformed.
bool ParseStat(std::string_view text, Process& out);

// The whole table of a root; never fails (what cannot be read is missing).
Table ReadTable(std::string_view root);
// One process of a root; false when it is not found.
bool ReadProcess(std::string_view root, int pid, Process& out);

struct Arguments {
  std::string exe;
  std::vector<std::string> words;  // at most 64
  bool ok = false;
};

// Per-process probes.
struct Probe {
  std::function<Arguments(int pid)> arguments;
  std::function<base::Time(uint64_t tty)> last_input;  // zero time when unknown
  std::function<std::string(int pid)> directory;       // "" when it cannot be read
};
Probe ProcProbe(std::string_view root);

// The process table behind one lock, re-read when older than the age asked
// for; shared by every user of the host's process list.
class TableCache {
 public:
  explicit TableCache(std::string root = std::string(kSystemRoot)) : root_(std::move(root)) {}

  // A max_age of 0 always re-reads. Callers that arrive during a read wait
  // for it and share its result.
  std::shared_ptr<const Table> Recent(std::chrono::steady_clock::duration max_age);
  const std::string& Root() const { return root_; }

 private:
  const std::string root_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point read_{};
  bool have_ = false;
  std::shared_ptr<const Table> table_;
};

// The console host of a Windows console number; 0 for anything else.
inline int ConsoleHost(uint64_t tty) {
  return (tty & kConsoleBit) != 0 ? static_cast<int>(tty & ~kConsoleBit) : 0;
}
// "/dev/pts/N" or "/dev/ttyN"; "" for other terminals and Windows consoles.
std::string TTYPath(uint64_t tty);
// "console N", the device path without "/dev/", or "?".
std::string TTYName(uint64_t tty);

namespace internal {
// This computer's own list and probes (process_linux.cpp, process_windows.cpp).
Table SystemTable();
bool SystemProcess(int pid, Process& out);
Probe SystemProbe();
// The proc-folder forms, also the Linux system's.
Table ProcFolderTable(const std::string& root);
// The same over std::filesystem alone; ProcFolderTable where nothing faster serves.
Table PortableProcFolderTable(const std::string& root);
bool ProcFolderProcess(const std::string& root, int pid, Process& out);
Probe ProcFolderProbe(const std::string& root);
// Drops a final backslash from a Windows folder deeper than a drive's root.
std::string TrimFolder(std::string folder);
}  // namespace internal

}  // namespace quillmere::agents

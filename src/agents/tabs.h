#pragma once
// Which terminals ("tabs") run under a window and which agent runs in each
// (Detector::Tabs), which of them the window shows now (Choose, Scan::Agent),
// and, for the window in front, the context phones are told about: the
// terminal, the agent in front and its custom commands (Detection::Update).

#include <filesystem>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/commands.h"
#include "agents/process.h"
#include "agents/tools.h"
#include "features/apps/apps.h"

namespace quillmere::agents {

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

// The window in front as the agent features see it.
struct Front {
  uint64_t window = 0;
  int pid = 0;
  std::string name;    // the app's display name
  std::string app_id;
  std::string title;
  Rect frame;
  bool keys_elsewhere = false;  // a dialog of the window or the task view has the keyboard
};

struct Tab {
  int pid = 0;  // the agent's process, else the terminal's first foreground process
  const Tool* tool = nullptr;
  uint64_t tty = 0;
  base::Time last_input{};
  std::string directory;
};

struct Scan {
  uint64_t window = 0;
  int pid = 0;
  std::chrono::steady_clock::time_point at{};
  std::string process;
  bool editor = false;    // not a terminal app
  bool terminal = false;  // the window hosts terminals
  std::vector<Tab> tabs;  // by pid

  // The agent tab in front, or nothing.
  std::optional<Tab> Agent(std::string_view title, std::string_view home) const;
};

struct TerminalFocus {
  bool focused = false;
  std::optional<Rect> frame;  // only when focused
  std::string title;
};

struct Context {
  std::optional<Front> front;
  std::optional<TerminalFocus> terminal;
  std::optional<Tab> agent;
  std::vector<Command> custom;
};

Front FrontOfWindow(const apps::Window& w);
// The window in front (none without one) and the focus's screen.
std::pair<std::optional<Front>, Rect> FrontOf(const apps::Focus& focus);

class Detector {
 public:
  explicit Detector(Probe probe) : probe_(std::move(probe)) {}

  Scan Look(const Front& front, const Table& table, std::chrono::steady_clock::time_point now) const;
  // Whether terminals were looked for, and the tabs under pid, by pid.
  std::pair<bool, std::vector<Tab>> Tabs(int pid, bool hosts, const Table& table) const;

 private:
  Probe probe_;
};

std::optional<Tab> Choose(const std::vector<Tab>& tabs, std::string_view title, std::string_view home);
std::vector<Tab> Agents(const std::vector<Tab>& tabs);
// Whether a window title names a folder.
bool NamesDir(std::string_view title, std::string_view folder, std::string_view home);

// The window in front, turned into the context for phones; used by one task at a time.
class Detection {
 public:
  // Over this computer's processes, with the host's one process table.
  Detection(const std::filesystem::path& home, std::shared_ptr<TableCache> tables);
  // For tests: over any probe and table.
  Detection(const std::filesystem::path& home, std::shared_ptr<TableCache> tables, Probe probe,
            Commands::Clock::duration ttl = std::chrono::seconds(15));

  Context Update(const std::optional<Front>& front, std::chrono::steady_clock::time_point now);
  // Drops the cached scan and the custom-command cache.
  void Forget();

  const std::shared_ptr<TableCache>& Tables() const { return tables_; }
  const std::string& Home() const { return home_; }
  const Detector& Detect() const { return detector_; }

 private:
  std::string home_;
  std::shared_ptr<TableCache> tables_;
  Detector detector_;
  Commands commands_;
  std::optional<Scan> scan_;
};

}  // namespace quillmere::agents

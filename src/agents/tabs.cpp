/*
 * Works out which terminals run below the window in front, which coding agent each one runs, and
 * which of them the window is showing. Detection::Update drives it: it reuses the last scan while
 * that is young enough, else has Detector::Look classify the app and Tabs walk the process table.
 * Scan::Agent then picks one tab by scoring the window title, and the custom commands follow from
 * that choice. The cached scan and command cache change without a lock, so updates must not
 * overlap.
 */
#include "agents/tabs.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/base/path_text.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "features/apps/apps.h"

namespace quillmere::agents {

namespace {

using std::chrono::steady_clock;

constexpr auto kTerminalScanAge = std::chrono::milliseconds(1750);
constexpr auto kOtherScanAge = std::chrono::seconds(10);
// Shorter than kTerminalScanAge, so the table behind one terminal scan is too old to serve the
// next.
constexpr auto kTableAge = std::chrono::seconds(1);

// Takes both kinds of slash and ignores trailing ones: "C:\src\api\" gives "api". A lone "/" gives
// an empty string, which NamesDir rejects as too short.
std::string LastElement(std::string_view folder) {
  std::string f(folder);
  std::replace(f.begin(), f.end(), '\\', '/');
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  const size_t slash = f.rfind('/');
  return slash == std::string::npos ? f : f.substr(slash + 1);
}

}  // namespace

Front FrontOfWindow(const apps::Window& w) {
  Front f;
  f.window = w.id;
  f.pid = static_cast<int>(w.pid);
  f.name = w.app_name;
  f.app_id = w.app;
  f.title = w.title;
  f.frame = {static_cast<double>(w.x), static_cast<double>(w.y), static_cast<double>(w.w), static_cast<double>(w.h)};
  return f;
}

// The screen is returned even when no window has the focus.
std::pair<std::optional<Front>, Rect> FrontOf(const apps::Focus& focus) {
  const Rect monitor{static_cast<double>(focus.screen.x), static_cast<double>(focus.screen.y),
                     static_cast<double>(focus.screen.w), static_cast<double>(focus.screen.h)};
  if (!focus.window) return {std::nullopt, monitor};
  Front f = FrontOfWindow(*focus.window);
  f.keys_elsewhere = focus.dialog || focus.overview;
  return {f, monitor};
}

// If the pid is not in the table, the process name stays empty and the app is judged by its id and
// name. The editor flag merely means "not a terminal app", so a browser has it too; read it
// together with the terminal flag.
Scan Detector::Look(const Front& front, const Table& table, steady_clock::time_point now) const {
  Scan s;
  s.window = front.window;
  s.pid = front.pid;
  s.at = now;
  if (const Process* p = table.Find(front.pid)) s.process = p->name;
  const bool terminal_app = apps::IsTerminal(front.app_id, front.name, s.process);
  const bool hosts = terminal_app || apps::IsEditor(front.app_id, front.name, s.process);
  auto [terminal, tabs] = Tabs(front.pid, hosts, table);
  s.editor = !terminal_app;
  s.terminal = terminal;
  s.tabs = std::move(tabs);
  return s;
}

std::pair<bool, std::vector<Tab>> Detector::Tabs(int pid, bool hosts, const Table& table) const {
  // Pid 1 is the ancestor of nearly everything, so its descendants would say nothing about one
  // window.
  if (pid <= 1) return {hosts, {}};
  std::vector<Process> below = table.Descendants(pid);
  std::vector<Process> with_tty;
  bool multiplexer = false;
  for (auto& p : below) {
    if (p.tty == 0) continue;
    multiplexer = multiplexer || p.IsMultiplexer();
    with_tty.push_back(std::move(p));
  }
  // An app not known to host terminals still counts as a host once a process below it has a tty. A
  // known host without such processes goes on and returns true with no tabs.
  if (!hosts && with_tty.empty()) return {false, {}};
  // A multiplexer's server need not descend from the window, as its client does, so the processes
  // in its panes are fetched separately.
  if (multiplexer) {
    auto inside = table.MultiplexerSessions();
    with_tty.insert(with_tty.end(), inside.begin(), inside.end());
  }
  std::vector<Process> fg;
  // A shell waiting for its child drops out here: with bash 120 and claude 130 on one tty whose
  // foreground group is 130, claude remains.
  for (auto& p : with_tty) {
    if (p.InForeground()) fg.push_back(std::move(p));
  }
  // Group leaders come first, then lower pids, so the first process met on a tty is the one that
  // stands for it if no agent turns up.
  std::stable_sort(fg.begin(), fg.end(), [](const Process& a, const Process& b) {
    const bool la = a.pid == a.pgid, lb = b.pid == b.pgid;
    if (la != lb) return la;
    return a.pid < b.pid;
  });
  std::map<uint64_t, Tab> by_tty;
  // Kept apart from by_tty because another process on the same tty may already have made a tab,
  // which must be left out at the end.
  std::set<uint64_t> multiplexed;
  for (const auto& p : fg) {
    if (p.IsMultiplexer()) {
      multiplexed.insert(p.tty);
      continue;
    }
    auto it = by_tty.find(p.tty);
    if (it != by_tty.end() && it->second.tool != nullptr) continue;
    const Tool* tool = nullptr;
    if (probe_.arguments) {
      Arguments a = probe_.arguments(p.pid);
      if (a.ok) tool = Match(a.exe, a.words);
    }
    // A process without a tool only fills an empty place, while an agent replaces a plain process.
    // If leader 10 is plain and 11 in its group is an agent, the tab ends up with pid 11.
    if (it != by_tty.end() && tool == nullptr) continue;
    Tab t;
    t.pid = p.pid;
    t.tool = tool;
    t.tty = p.tty;
    by_tty[p.tty] = t;
  }
  std::vector<Tab> tabs;
  for (auto& [tty, t] : by_tty) {
    if (multiplexed.count(tty) != 0) continue;
    if (probe_.last_input) t.last_input = probe_.last_input(tty);
    if (probe_.directory) t.directory = probe_.directory(t.pid);
    tabs.push_back(std::move(t));
  }
  // The map is ordered by tty. Choose keeps the earlier of two equal tabs, so this order makes the
  // lowest pid win.
  std::sort(tabs.begin(), tabs.end(), [](const Tab& a, const Tab& b) { return a.pid < b.pid; });
  return {true, std::move(tabs)};
}

// The home folder is recognised by a "~" not followed by a slash: "x ~ y" names it, "~/a" does
// not. Other folders match by their last element, ignoring case, and need at least 3 characters so
// that short names do not match by chance.
bool NamesDir(std::string_view title, std::string_view folder, std::string_view home) {
  if (folder.empty()) return false;
  if (folder == home) {
    for (size_t i = title.find('~'); i != std::string_view::npos; i = title.find('~', i + 1)) {
      if (i + 1 == title.size() || title[i + 1] != '/') return true;
    }
    return false;
  }
  const std::string last = base::ToLower(LastElement(folder));
  return base::RuneCount(last) >= 3 && base::ToLower(title).find(last) != std::string::npos;
}

// A hinted tool (4) outweighs a named folder (2), and both together make 6. Equal scores go to the
// latest input. The first tab is taken even at 0, so the result is empty only for an empty list.
std::optional<Tab> Choose(const std::vector<Tab>& tabs, std::string_view title, std::string_view home) {
  const Tool* hinted = HintedByTitle(title);
  const Tab* best = nullptr;
  int best_score = 0;
  for (const auto& t : tabs) {
    int score = 0;
    if (hinted != nullptr && t.tool == hinted) score += 4;
    if (NamesDir(title, t.directory, home)) score += 2;
    if (best == nullptr || score > best_score || (score == best_score && t.last_input > best->last_input)) {
      best = &t;
      best_score = score;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::vector<Tab> Agents(const std::vector<Tab>& tabs) {
  std::vector<Tab> out;
  for (const auto& t : tabs) {
    if (t.tool != nullptr) out.push_back(t);
  }
  return out;
}

std::optional<Tab> Scan::Agent(std::string_view title, std::string_view home) const {
  // In a terminal app a plain shell may win, which means no agent is in front. In an editor the
  // plain terminals are removed first, so an agent tab is found whenever there is one.
  auto chosen = Choose(editor ? Agents(tabs) : tabs, title, home);
  if (!chosen || chosen->tool == nullptr) return std::nullopt;
  return chosen;
}

Detection::Detection(const std::filesystem::path& home, std::shared_ptr<TableCache> tables)
    : Detection(home, std::move(tables), ProcProbe(kSystemRoot)) {}

// commands_ is built from home_, which works because home_ is declared before it in the class;
// members are initialised in that order.
Detection::Detection(const std::filesystem::path& home, std::shared_ptr<TableCache> tables, Probe probe,
                     Commands::Clock::duration ttl)
    : home_(base::PathText(home)), tables_(std::move(tables)), detector_(std::move(probe)), commands_(home_, ttl) {}

// With no scan left, the next Update treats even the same window as new and asks for a table of
// age zero.
void Detection::Forget() {
  scan_.reset();
  commands_.Clear();
}

Context Detection::Update(const std::optional<Front>& front, steady_clock::time_point now) {
  Context c;
  if (!front) return c;
  // A time before the scan's also counts as stale. The title is not compared, since a changed
  // title needs only a new choice among the cached tabs, not a new scan.
  const bool fresh = scan_ && scan_->pid == front->pid && scan_->window == front->window && now >= scan_->at &&
                     now - scan_->at < (scan_->terminal ? kTerminalScanAge : std::chrono::duration_cast<steady_clock::duration>(kOtherScanAge));
  if (!fresh) {
    // A window just come in front is looked up in a table read now: one read a moment ago may predate the agent
    // its program started. The same window's rescans share the recent table.
    const bool same = scan_ && scan_->pid == front->pid && scan_->window == front->window;
    auto table = tables_->Recent(same ? std::chrono::duration_cast<steady_clock::duration>(kTableAge)
                                      : steady_clock::duration::zero());
    scan_ = detector_.Look(*front, *table, now);
  }
  c.front = front;
  if (!scan_->terminal) return c;
  TerminalFocus tf;
  tf.focused = !scan_->editor && !front->keys_elsewhere;
  tf.title = scan_->editor ? std::string() : front->title;
  if (tf.focused) tf.frame = front->frame;
  c.terminal = tf;
  // Uses the current title on tabs that may be cached, so switching tabs shows before the next
  // scan.
  c.agent = scan_->Agent(front->title, home_);
  if (c.agent) {
    c.custom = commands_.For(c.agent->tool->id, c.agent->directory, now);
  } else {
    // Without an agent there is no project folder, so both tools are asked with an empty one,
    // Claude Code's commands first.
    c.custom = commands_.For(ClaudeCode->id, "", now);
    auto codex = commands_.For(Codex->id, "", now);
    c.custom.insert(c.custom.end(), codex.begin(), codex.end());
  }
  return c;
}

}  // namespace quillmere::agents

#include "cmd/quillmere-host/agent_context_command.h"

#include <ostream>
#include <set>

#include "agents/context_service.h"
#include "cmd/quillmere-host/commands.h"
#include "core/base/home.h"
#include "core/base/path_text.h"
#include "core/proc/local_socket.h"
#include "net/store/store.h"

namespace quillmere::cmd {

namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kShownCommands = 12;

bool WholeNumber(const std::string& s, int& out) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoi(s);
  return true;
}

base::Time Now() { return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()); }

}  // namespace

std::string ShellSilent(const base::Error& e, const std::string& dir, std::string_view after) {
  const std::string silent = base::Sprintf("the desktop's shell helper didn't answer (%v)", e);
  if (platform::OsName() == "windows") {
    return base::Sprintf("%s: this command reads the desktop of the session it runs in%s\n", silent, after);
  }
  const base::Status serves = dir.empty() ? base::Fail(proc::local::ErrNoListener()) : store::Store::HostServes(dir);
  if (!serves && serves.error().Is(proc::local::ErrNoListener())) {
    return base::Sprintf("%s: it lives in the desktop session of a running Quillmere, and none runs with -dir %s "
                         "(start one: quillmere-host run)%s\n",
                         silent, dir, after);
  }
  if (!serves) {
    return base::Sprintf("%s: it lives in the desktop session of a running Quillmere, and %v%s\n", silent,
                         serves.error(), after);
  }
  return base::Sprintf("%s: it lives in the desktop session of the Quillmere running with -dir %s, and this command "
                       "runs outside it (run it in a terminal of that session)%s\n",
                       silent, dir, after);
}

std::string Since(Steady::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start).count();
  return base::Sprintf("%.2f ms", double(us) / 1000);
}

std::string DescribeTab(const agents::Tab& tab, base::Time now) {
  std::string input = "unknown";
  if (tab.last_input != base::Time{}) {
    input = base::FormatDuration(std::chrono::round<std::chrono::seconds>(now - tab.last_input)) + " ago";
  }
  return base::Sprintf("%s: %s, pid %d, last input %s, in %s", agents::TTYName(tab.tty),
                       tab.tool != nullptr ? tab.tool->name : std::string("no AI tool"), tab.pid, input,
                       tab.directory);
}

agents::Front WindowOf(apps::Shell& shell, int pid, const std::string& root) {
  if (auto listed = shell.ListWindows()) {
    for (const apps::Window& w : listed->windows) {
      if (w.pid == pid) return agents::FrontOfWindow(w);
    }
  }
  agents::Front f;
  f.pid = pid;
  agents::Process p;
  if (agents::ReadProcess(root, pid, p)) f.name = p.name;
  return f;
}

int AgentContext(const Invocation& inv, const CommandShell& desktop, const AgentContextSetup& setup) {
  std::ostream& out = inv.out;
  int pid = 0;
  if (!inv.args.empty() && !WholeNumber(inv.args[0], pid)) {
    return UsageError(inv, "agent-context", NotItsWord(inv.args[0]));
  }
  const std::string home = setup.home.empty() ? base::PathText(base::HomeFolder()) : setup.home;

  auto started = Steady::now();
  const base::Result<apps::Focus> reading = desktop.focus->Now();
  const std::string focus_cost = Since(started);
  if (!reading) inv.err << ShellSilent(reading.error(), inv.flags.dir);
  auto [front, screen] = agents::FrontOf(reading ? *reading : apps::Focus{});
  if (!inv.args.empty()) front = WindowOf(*desktop.shell, pid, setup.root);
  if (!front) {
    out << "nothing in front\n";
    return kExitOk;
  }

  started = Steady::now();
  const agents::Table table = agents::ReadTable(setup.root);
  const std::string table_cost = Since(started);
  const agents::Detector detector(agents::ProcProbe(setup.root));
  started = Steady::now();
  const agents::Scan scan = detector.Look(*front, table, Steady::now());
  const std::string agents_cost = Since(started);
  const base::Time now = Now();

  out << base::Sprintf("in front: %s (%s, pid %d, %s): %s\n", front->name, front->app_id, front->pid, scan.process,
                       scan.editor ? "not a known terminal app (its terminals are panels)" : "a terminal app");
  out << base::Sprintf("window: %q at %.0f,%.0f %.0f×%.0f on a %.0f×%.0f screen%s\n", front->title, front->frame.x,
                       front->frame.y, front->frame.w, front->frame.h, screen.w, screen.h,
                       front->keys_elsewhere ? "; a dialog or the overview has the keys" : "");
  out << base::Sprintf("cost: focus %s, process table %s (%d processes), agents %s\n", focus_cost, table_cost,
                       int64_t(table.Entries().size()), agents_cost);
  out << base::Sprintf("terminal: %v\n", scan.terminal);
  for (const agents::Tab& tab : scan.tabs) out << "  " << DescribeTab(tab, now) << "\n";
  const auto agent = scan.Agent(front->title, home);
  out << "agent in front: " << (agent ? DescribeTab(*agent, now) : std::string("none")) << "\n";

  agents::Detection detection(home, std::make_shared<agents::TableCache>(setup.root),
                              agents::ProcProbe(setup.root));
  started = Steady::now();
  const agents::Context context = detection.Update(front, Steady::now());
  out << base::Sprintf("whole check: %s\nown commands: %d\n", Since(started), int64_t(context.custom.size()));
  for (size_t i = 0; i < context.custom.size() && i < kShownCommands; ++i) {
    const auto& c = context.custom[i];
    out << base::Sprintf("  %s (%s, %s): %s\n", c.name, c.kind, c.scope, c.description);
  }
  const auto payload = agents::Encode(context, screen);
  out << "AGENT_CONTEXT:\n" << std::string(payload.begin(), payload.end()) << "\n";

  out << "agents under other windows:\n";
  std::set<int> seen = {front->pid};
  auto listed = desktop.shell->ListWindows();
  for (const apps::Window& w : listed ? listed->windows : std::vector<apps::Window>{}) {
    if (!seen.insert(int(w.pid)).second) continue;
    const agents::Scan other = detector.Look(agents::FrontOfWindow(w), table, Steady::now());
    for (const agents::Tab& tab : other.tabs) {
      if (tab.tool != nullptr) out << "  " << w.app_name << ": " << DescribeTab(tab, now) << "\n";
    }
  }
  return kExitOk;
}

int AgentContextCommand(const Invocation& inv, store::Store&) { return AgentContext(inv, platform::DesktopShell()); }

}  // namespace quillmere::cmd

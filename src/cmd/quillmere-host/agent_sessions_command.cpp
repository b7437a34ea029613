#include "cmd/quillmere-host/agent_sessions_command.h"

#include <filesystem>
#include <ostream>
#include <thread>

#include "agents/activity/choices.h"
#include "agents/sessions/actor.h"
#include "agents/sessions/engine.h"
#include "agents/sessions/feature.h"
#include "agents/sessions/screens.h"
#include "agents/sessions/wire.h"
#include "cmd/quillmere-host/agent_context_command.h"
#include "cmd/quillmere-host/data_names.h"
#include "core/base/home.h"
#include "core/base/path_text.h"

namespace quillmere::cmd {

namespace {

namespace sessions = agents::sessions;
using Steady = std::chrono::steady_clock;

struct Args {
  bool watch = false, detail = false;
  int64_t seconds = 60;
};

// Left to right. A number of seconds counts wherever it stands; a word that isn't one, or one not last, turns
// watching off until a later --watch turns it on again.
std::optional<Args> ParseArgs(const std::vector<std::string>& words) {
  Args a;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--watch" || w == "-watch") {
      a.watch = true;
    } else if (w == "--detail" || w == "-detail") {
      a.detail = true;
    } else {
      const bool whole = !w.empty() && w.size() <= 9 && w.find_first_not_of("0123456789") == std::string::npos;
      if (whole && std::stoll(w) >= 1) a.seconds = std::stoll(w);
      if (!whole || std::stoll(w) < 1 || i + 1 != words.size()) a.watch = false;
    }
  }
  if (!words.empty() && !a.watch) return std::nullopt;
  return a;
}

struct Checked {
  std::vector<sessions::Session> list;
  std::string account;
};

// The engine and what feeds it, for one run of the command.
class Checker {
 public:
  Checker(const Invocation& inv, const CommandShell& desktop, const AgentSessionsSetup& setup, bool detail)
      : inv_(inv),
        desktop_(desktop),
        tables_(std::make_shared<agents::TableCache>(setup.root)),
        engine_(setup.root, setup.home,
                (std::filesystem::path(inv.flags.dir) / data_names::kAgentHooks).string()),
        detail_(detail) {
    engine_.Watch(detail);
  }

  Checked Check() {
    auto started = Steady::now();
    std::vector<sessions::Window> windows;
    if (auto listed = desktop_.shell->ListWindows()) {
      for (const apps::Window& w : listed->windows) {
        windows.push_back({.id = w.id, .pid = int(w.pid), .app_name = w.app_name, .app_id = w.app, .title = w.title,
                           .focused = w.focused});
      }
    } else if (!warned_) {
      inv_.err << ShellSilent(listed.error(), inv_.flags.dir, " (no windows: no apps, titles or answers)");
      warned_ = true;
    }
    const std::string windows_cost = Since(started);
    started = Steady::now();
    const auto table = tables_->Recent(Steady::duration::zero());
    const std::string table_cost = Since(started);
    started = Steady::now();
    Checked c;
    c.list = engine_.Scan(*table, Now(), windows);
    c.account = base::Sprintf("windows %s (%d), process table %s (%d processes), sessions and their state %s",
                              windows_cost, int64_t(windows.size()), table_cost, int64_t(table->Entries().size()),
                              Since(started));
    if (detail_ && engine_.activity) {
      const auto& cost = engine_.activity->Last();
      c.account += base::Sprintf(" (what %d of them are doing: %s read in %s)", cost.sessions, Size(cost.bytes),
                                 base::FormatDuration(std::chrono::round<std::chrono::microseconds>(cost.took)));
    }
    return c;
  }

  std::vector<sessions::Session> Refresh() { return engine_.Refresh(Now()); }

  static base::Time Now() { return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()); }

 private:
  const Invocation& inv_;
  const CommandShell& desktop_;
  const std::shared_ptr<agents::TableCache> tables_;
  sessions::Engine engine_;
  const bool detail_;
  bool warned_ = false;
};

// The session whose page a phone would have open: the first waiting one,
// else the first; its choices read off its screen where that can be done.
std::string OpenPage(sessions::SessionActor& actor, std::vector<sessions::Session>& list, std::ostream& out) {
  auto picked = std::find_if(list.begin(), list.end(), [](const auto& s) { return s.state == "waiting"; });
  if (picked == list.end()) picked = list.begin();
  sessions::Session& s = *picked;
  if (actor.ReadsChoices(s)) {
    const auto started = Steady::now();
    const auto* ask = s.detail && s.detail->page.ask ? &*s.detail->page.ask : nullptr;
    const auto asked = agents::activity::AskedOf(s.found.tool ? s.found.tool->id : "", ask);
    auto got = actor.ScreenChoices(asked.tool, asked.kind, asked.what, asked.several, s);
    out << base::Sprintf("        its screen read in %s: choices %v\n", Since(started), got.has_value());
    if (got) s = sessions::WithChoices(got, s);
  }
  return base::Sprintf("%d-%d", s.found.pid, int64_t(s.found.start));
}

std::string Payload(const std::vector<sessions::Session>& list) {
  return sessions::EncodeAll(list, std::nullopt, std::nullopt, {});
}

}  // namespace

std::string Size(int64_t bytes) {
  if (bytes < 1024) return base::Sprintf("%d bytes", bytes);
  if (bytes < 1024 * 1024) return base::Sprintf("%.1f KiB", double(bytes) / 1024);
  return base::Sprintf("%.1f MiB", double(bytes) / (1024 * 1024));
}

int AgentSessions(const Invocation& inv, const CommandShell& desktop, const AgentSessionsSetup& given) {
  const auto args = ParseArgs(inv.args);
  if (!args) {
    const auto word = std::find_if(inv.args.begin(), inv.args.end(), [](const std::string& w) {
      return w != "--watch" && w != "-watch" && w != "--detail" && w != "-detail" &&
             (w.empty() || w.find_first_not_of("0123456789") != std::string::npos);
    });
    return UsageError(inv, "agent-sessions",
                      word != inv.args.end() ? NotItsWord(*word) : std::string("give --watch to watch"));
  }
  AgentSessionsSetup setup = given;
  if (setup.home.empty()) setup.home = base::PathText(base::HomeFolder());
  std::ostream& out = inv.out;
  Checker checker(inv, desktop, setup, args->detail);
  const auto actor = sessions::TmuxActor();
  actor->root = setup.root;
  actor->desktop = sessions::Feature::DesktopOf(desktop.shell, desktop.focus);

  if (!args->watch) {
    // The second look tells what the sessions found by the first are doing; with none found there is nothing to
    // wait for.
    const Checked first = checker.Check();
    if (!first.list.empty()) std::this_thread::sleep_for(setup.between);
    const Checked second = checker.Check();
    const auto started = Steady::now();
    (void)checker.Refresh();
    out << base::Sprintf("cost of a check: %s; of the reports alone (every second) %s\n", second.account,
                         Since(started));
    out << base::Sprintf("%d session(s):\n", int64_t(second.list.size()));
    for (const auto& s : second.list) out << "  " << sessions::Describe(true, s) << "\n";
    out << "AGENT_SESSIONS:\n" << Payload(second.list) << "\n";
    return kExitOk;
  }

  const auto start = setup.now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(setup.now() - start) / std::chrono::duration<double>(setup.second);
  };
  std::string last;
  for (int64_t pass = 0; elapsed() < double(args->seconds); ++pass) {
    std::vector<sessions::Session> list;
    if (pass % 2 == 0) {
      Checked c = checker.Check();
      if (args->detail) out << base::Sprintf("%5.1f s check: %s\n", elapsed(), c.account);
      list = std::move(c.list);
    } else {
      list = checker.Refresh();
    }
    std::string payload;
    if (args->detail && !list.empty()) {
      const std::string open = OpenPage(*actor, list, out);
      payload = sessions::WithOpen(Payload(list), list, open);
    } else {
      payload = Payload(list);
    }
    if (payload != last) {
      out << base::Sprintf("%5.1f s %s\n", elapsed(), payload);
      for (const auto& s : list) out << "        " << sessions::Describe(true, s) << "\n";
      last = std::move(payload);
    }
    out.flush();
    setup.pause(setup.second);
  }
  return kExitOk;
}

int AgentSessionsCommand(const Invocation& inv) { return AgentSessions(inv, platform::DesktopShell()); }

}  // namespace quillmere::cmd

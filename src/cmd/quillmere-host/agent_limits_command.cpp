#include "cmd/quillmere-host/agent_limits_command.h"

#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "agents/limits/folders.h"
#include "agents/limits/prober.h"
#include "agents/limits/reader.h"
#include "agents/limits/service.h"
#include "agents/limits/store.h"
#include "agents/limits/watcher.h"
#include "cmd/quillmere-host/version.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/format.h"
#include "core/base/home.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/path_text.h"

namespace quillmere::cmd {

namespace {


int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ToolName(const std::string& tool) {
  if (tool == "claude-code") return "Claude Code";
  if (tool == "codex") return "Codex";
  return tool;
}

std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

std::string Pretty(const std::string& json) {
  auto parsed = base::ParseJson(json);
  if (!parsed) return json;
  return base::WriteJson(*parsed, {.escape_html = false, .indent = "  "});
}

// The snapshot without its time stamp, to tell a change of the numbers from a new reading time.
std::string WithoutAt(const std::string& json) {
  auto parsed = base::ParseJson(json);
  if (!parsed || !parsed->is_object()) return json;
  parsed->erase("at");
  return base::WriteJson(*parsed, base::kJsonSorted);
}

std::string AskLine(agents::limits::Store& store, agents::limits::Asker& asker, const std::string& tool, const agents::limits::Getenv& getenv) {
  std::string line = ToolName(tool) + ": ";
  const std::string program = asker.Program(tool);
  if (!program.empty()) {
    const bool off = getenv("QUILLMERE_LIMITS_ASK") == "0" || !store.AskOn();
    line += off ? "could be asked for fresh numbers (" + program + "), but asking is turned off"
                : "asked for fresh numbers (" + program + ")";
  } else {
    line += "can't be asked for fresh numbers (its program isn't on this computer)";
  }
  const int64_t asked = store.Asked(tool);
  line += asked <= 0 ? "; it hasn't answered yet" : "; it last answered " + LocalDayTime(asked, true);
  return line;
}

}  // namespace

std::string LocalDayTime(int64_t unix_ms, bool with_seconds) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t unix_s = unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0);
  const sys_seconds local{std::chrono::seconds(unix_s + base::UtcOffsetSeconds(unix_s))};
  const sys_days day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(local - day);
  std::string out = base::Sprintf("%s %s %d %02d:%02d", kDays[weekday(day).c_encoding()],
                                  kMonths[unsigned(ymd.month()) - 1], unsigned(ymd.day()), hms.hours().count(),
                                  hms.minutes().count());
  if (with_seconds) out += base::Sprintf(":%02d", hms.seconds().count());
  return out;
}

int AgentLimitsCommand(const Invocation& inv) {
  bool watch = false, ask = false;
  int64_t seconds = 60;
  const auto& a = inv.args;
  if (!a.empty()) {
    if (a[0] == "--watch" || a[0] == "-watch") {
      watch = true;
      if (a.size() > 1) {
        const std::string& s = a[1];
        watch = !s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string::npos &&
                (seconds = std::stoll(s)) > 0;
      }
    } else if (a.size() == 1 && (a[0] == "--ask" || a[0] == "-ask")) {
      ask = true;
    }
    if (!watch && !ask) {
      const bool watching = a[0] == "--watch" || a[0] == "-watch";
      const bool asking = a[0] == "--ask" || a[0] == "-ask";
      return UsageError(inv, "agent-limits",
                        watching ? base::Sprintf("%q: give the seconds to watch as a whole number above 0", a[1])
                        : asking ? std::string()
                                 : NotItsWord(a[0]));
    }
  }
  if (inv.flags.dir.empty()) {
    inv.err << kNoDataFolder << "\n";
    return kExitFailed;
  }
  const std::string home = base::PathText(base::HomeFolder());
  const agents::limits::Getenv getenv = base::EnvText;
  // The command reads the stored state and never writes it back.
  auto store = agents::limits::Store::Load(inv.flags.dir, inv.flags.name);
  const agents::limits::Folders folders = agents::limits::Discover(home, getenv);

  if (watch) {
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::mutex mu;
    std::string last;
    agents::limits::Watcher watcher(*store, home, getenv);
    watcher.on_change = [&](const std::vector<agents::limits::Alert>& alerts) {
      std::lock_guard lock(mu);
      const std::string snapshot = store->Snapshot();
      if (const std::string bare = WithoutAt(snapshot); bare != last) {
        last = bare;
        inv.out << base::Sprintf("%5.1f s AGENT_LIMITS %s\n", elapsed(), snapshot);
        for (const auto& line : store->Summary()) inv.out << "        " << line << "\n";
      }
      for (const auto& alert : alerts) {
        inv.out << base::Sprintf("%5.1f s AGENT_LIMIT_ALERT %s\n", elapsed(), agents::limits::AlertJSON(alert));
      }
      inv.out.flush();
    };
    watcher.Start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    watcher.Stop();
    return kExitOk;
  }

  agents::limits::Reader reader(*store, home, folders);
  reader.Start(NowMs());
  agents::limits::Asker asker(*store, home, nullptr);
  asker.version = kVersion;
  asker.scratch_dir = inv.flags.dir / "limits-ask";
  asker.folders = [folders] { return folders; };
  asker.look = [&reader] { reader.ReadAccounts(true); };

  if (ask) {
    const int64_t start = NowMs();
    const auto asked = asker.AskAll(base::Context::Background());
    if (asked.empty()) inv.out << "No AI agent to ask: this computer has no Claude Code or Codex folder.\n";
    for (const auto& r : asked) {
      std::string outcome;
      if (r.program.empty()) {
        outcome = "can't be asked: its program isn't on this computer";
      } else if (!r.err) {
        outcome = "failed: " + r.err.error().message();
      } else {
        outcome = r.answered ? "answered" : "nobody is signed in (or another account signed in meanwhile)";
      }
      inv.out << base::Sprintf("%s in %s: %s\n", ToolName(r.tool), r.folder, outcome);
    }
    for (const auto& use : store->Uses()) {
      inv.out << base::Sprintf("%s  %s: %s%%, as of %s%s\n", use.account, use.window, base::FormatShortest(use.percent),
                               LocalDayTime(use.at, true), use.at >= start ? " (just asked)" : "");
    }
    return kExitOk;
  }

  const auto alerts = store->Flush();
  const std::string cost = reader.CostLine();
  inv.out << base::Sprintf("Claude Code folders: %s\nCodex folders: %s\n", List(folders.claude), List(folders.codex));
  inv.out << "AGENT_LIMITS:\n" << Pretty(store->Snapshot()) << "\n";
  for (const auto& line : store->Summary()) inv.out << "  " << line << "\n";
  for (const char* tool : {"claude-code", "codex"}) inv.out << "  " << AskLine(*store, asker, tool, getenv) << "\n";
  for (const auto& alert : alerts) inv.out << "would ring: " << agents::limits::AlertJSON(alert) << "\n";
  inv.out << "reading cost: " << cost << "\n";
  return kExitOk;
}

}  // namespace quillmere::cmd

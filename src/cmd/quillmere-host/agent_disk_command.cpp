/*
 * Parses its words, scans the agent sessions once, passes them with a config to
 * agents::disk::Once, and prints what comes back: a few summary lines with timings, then the
 * encoded payload under AGENT_DISK. The scan has to come first because the disk pass takes the
 * session list as its input. A word it doesn't know ends the command before anything is scanned.
 */
#include "cmd/quillmere-host/agent_disk_command.h"

#include <chrono>
#include <filesystem>

#include "agents/disk/feature.h"
#include "agents/disk/service.h"
#include "agents/process.h"
#include "agents/sessions/engine.h"
#include "cmd/quillmere-host/data_names.h"
#include "core/base/format.h"
#include "core/base/home.h"
#include "core/base/path_text.h"

namespace quillmere::cmd {

namespace {


// Rounds to whole milliseconds before formatting, so 12.6 ms is shown as 13 ms and finer digits
// never reach the output.
std::string Ms(base::Duration d) { return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d)); }

}  // namespace

int AgentDiskCommand(const Invocation& inv) {
  bool measure = false, no_docker = false;
  for (const std::string& a : inv.args) {
    if (a == "--measure" || a == "-measure") {
      measure = true;
    } else if (a == "--no-docker" || a == "-no-docker") {
      no_docker = true;
    } else {
      return UsageError(inv, "agent-disk", NotItsWord(a));
    }
  }
  const std::filesystem::path home = base::HomeFolder();
  // The clock starts before the engine is built, so the printed session time covers setup and the
  // process table as well as the scan.
  const auto began = base::Clock::now();
  agents::sessions::Engine engine(std::string(agents::kSystemRoot), home, inv.flags.dir / data_names::kAgentHooks);
  agents::TableCache tables;
  const auto now = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
  const std::vector<agents::disk::Session> sessions = agents::disk::SessionsWatcher::Of(engine.Scan(*tables.Recent({}), now, {}));
  const auto session_cost = base::Clock::now() - began;

  agents::disk::Config cfg;
  cfg.home = base::PathText(home);
  cfg.claude_dir = base::PathText(agents::sessions::ClaudeDir(home));
  cfg.codex_dir = base::PathText(agents::sessions::CodexDir(home));
  cfg.data_dir = inv.flags.dir;
  // With --no-docker the callback is replaced by one that returns empty text; without it the
  // config keeps its default.
  if (no_docker) cfg.docker = [] { return std::string(); };
  const auto [payload, r] = agents::disk::Once(sessions, measure, std::move(cfg));

  inv.out << base::Sprintf(
      "sessions listed: %d (%s); projects and caches listed in %s (%d projects, %d worktrees, %d caches), their git "
      "status in %s\n",
      sessions.size(), base::Sprintf("%.2f ms", std::chrono::duration<double, std::milli>(session_cost).count()),
      Ms(r.listing), r.projects, r.worktrees, r.caches, Ms(r.statuses));
  if (measure) {
    inv.out << base::Sprintf("measured %d folders, %d files walked, in %s%s\n", r.cost.folders, r.cost.files,
                             Ms(r.cost.took), r.cost.stopped ? " (its 4 minutes were up: the rest at the next run)" : "");
  } else {
    // Without --measure the due count is printed in place of the cost figures, which belong to a
    // measuring run.
    inv.out << base::Sprintf("%d due for measuring (more than a day since, or never): --measure measures them now\n",
                             r.due);
  }
  inv.out << "AGENT_DISK:\n" << payload.Encode() << "\n";
  return kExitOk;
}

}  // namespace quillmere::cmd

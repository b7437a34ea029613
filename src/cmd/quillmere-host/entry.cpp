#include "cmd/quillmere-host/entry.h"

#include <algorithm>
#include <filesystem>
#include <istream>
#include <ostream>

#include "base/log.h"
#include "cmd/quillmere-host/agent_context_command.h"
#include "cmd/quillmere-host/agent_disk_command.h"
#include "cmd/quillmere-host/agent_hook.h"
#include "cmd/quillmere-host/agent_limits_command.h"
#include "cmd/quillmere-host/agent_sessions_command.h"
#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/console_screen.h"
#include "cmd/quillmere-host/counts.h"
#include "cmd/quillmere-host/diagnostics.h"
#include "cmd/quillmere-host/follow_up_commands.h"
#include "cmd/quillmere-host/guard_command.h"
#include "cmd/quillmere-host/installer_command.h"
#include "cmd/quillmere-host/licences.h"
#include "cmd/quillmere-host/mcp_command.h"
#include "cmd/quillmere-host/roles.h"
#include "cmd/quillmere-host/service_command.h"
#include "cmd/quillmere-host/update_command.h"
#include "cmd/quillmere-host/version.h"
#include "cmd/quillmere-host/view_command.h"
#include "cmd/quillmere-host/work_kind_command.h"

namespace quillmere::cmd {

namespace {

int Licences(const Invocation& inv) {
  inv.out << kLicences;
  return kExitOk;
}

// The store is opened by the store's commands alone: opening it writes it.
int WithStore(const Invocation& inv, const std::function<int(store::Store&)>& command,
              const std::filesystem::path& folder = {}) {
  auto store = store::Store::Open(folder.empty() ? inv.flags.dir : folder.string());
  if (!store) {
    base::Log(store.error().message());
    return kExitFailed;
  }
  return command(**store);
}

int RunHost(const Invocation& inv) {
  const RoleSteps& role = StepsOf(Role().kind);
  platform::AfterRestart();  // the copy that restarted this one still holds the store until it ends
  // A second host leaves the running one's store as it is.
  if (role.prepares && store::Store::RunningIn(inv.flags.dir)) return ShowRunning(inv);
  const std::filesystem::path folder = StoreFolder(inv.flags.dir, role);
  RunArgs run;
  std::error_code ec;
  if (const auto mtime = std::filesystem::last_write_time(folder / "pairing.json", ec); !ec) {
    run.pairing_mtime = std::chrono::time_point_cast<base::Duration>(std::chrono::file_clock::to_sys(mtime));
  }
  return WithStore(inv, [&](store::Store& store) { return Run(inv, store, run); }, folder);
}

CommandRow Plain(std::string_view name, std::string_view usage, Needs needs,
                 std::function<int(const Invocation&)> run) {
  return {name, usage, needs, std::move(run), {}};
}
CommandRow OnStore(std::string_view name, std::string_view usage,
                   std::function<int(const Invocation&, store::Store&)> run) {
  return {name, usage, Needs::kStore, {}, std::move(run)};
}

}  // namespace

const std::vector<CommandRow>& Commands() {
  using enum Needs;
  static const auto* table = new std::vector<CommandRow>{
      Plain("run", "run", kDataFolder, RunHost),
      Plain("version", "version", kNothing,
            [](const Invocation& inv) {
              inv.out << base::Sprintf("quillmere-host %s (build %s)\n", kVersion, kBuild);
              return kExitOk;
            }),
      OnStore("pair", "pair [--for 15m\u202624h]", Pair),
      OnStore("setup", "setup [--yes] [CODE]", Setup),
      Plain("view", "view [-no-open] [-port n]", kDataFolder, ViewCommand),
      // The store is opened first, as for the other commands that talk to the running host.
      OnStore("send", "send FILE\u2026", [](const Invocation& inv, store::Store&) { return Send(inv); }),
      Plain("mcp", "mcp [--help] | mcp remote on|off|status|revoke|approve CODE|deny CODE", kDataFolder, McpCommand),
      OnStore("stats", "stats [n]", [](const Invocation& inv, store::Store&) { return StatsCommand(inv); }),
      Plain("agent-limits", "agent-limits [--watch [seconds] | --ask]", kDataFolder, AgentLimitsCommand),
      OnStore("agent-context", "agent-context [pid]", AgentContextCommand),
      Plain("work-kind", "work-kind [--watch]", kDataFolder, WorkKindCommand),
      Plain("agent-sessions", "agent-sessions [--watch [--detail] [seconds]]", kDataFolder, AgentSessionsCommand),
      Plain("agent-disk", "agent-disk [--measure] [--no-docker]", kDataFolder, AgentDiskCommand),
      Plain("agent-hook", "agent-hook [state]", kFlags, AgentHook),
      Plain("guard", "guard [on|off] [timeout m] [fallback deny|computer] [loop on|off] [long on|off] [forget]",
            kDataFolder, GuardCommand),
      Plain("awake", "awake [battery on|off]", kDataFolder, AwakeCommand),
      // Left out of the usage line.
      Plain("continues", "", kDataFolder, ContinuesCommand),
      Plain("midi-test", "midi-test [seconds]", kFlags, MidiTestCommand),
      Plain("picture-test", "picture-test [seconds] [h264]", kFlags,
            [](const Invocation& inv) { return platform::PictureTest(inv); }),
      Plain("update", "update", kFlags, UpdateCommand),
      Plain("autoupdate", "autoupdate [on|off]", kDataFolder, AutoupdateCommand),
      Plain("uninstall", "uninstall [--quiet]", kFlags, UninstallCommand),
      // The counts' switch and ledger are files of the data folder; the store stays closed.
      Plain("counts", "counts [on|off|status]", kDataFolder, CountsCommand),
      Plain("licences", "licences", kNothing, Licences),
      Plain("licenses", "", kNothing, Licences),
      Plain("console-screen", "", kFlags, ConsoleScreenCommand),
  };
  return *table;
}

std::string UsageText(const base::FlagSet& fs) {
  std::string line = "usage: quillmere-host [flags]";
  const char* between = " ";
  for (const CommandRow& c : Commands()) {
    if (c.usage.empty()) continue;
    line += between;
    line += c.usage;
    between = " | ";
  }
  return line + "\n" + fs.Defaults();
}

int Main(std::span<const std::string> args, const EntryPlatform& platform, std::istream& in, std::ostream& out,
         std::ostream& err) {
  GlobalFlags flags;
  base::FlagSet fs;
  DeclareGlobalFlags(fs, flags, platform.default_dir, platform.host_name);

  auto words = fs.Parse(args);
  if (!words) {
    if (words.error().Is(base::ErrHelp())) {
      err << UsageText(fs);
      return kExitOk;
    }
    err << words.error().message() << "\n" << UsageText(fs);
    return kExitUsage;
  }
  // Double-clicked after a download, the program file installs itself.
  if (args.empty()) {
    if (auto status = InstallerStart(flags)) return *status;
  }
  const std::string word = words->empty() ? "run" : words->front();
  Invocation inv{flags, {}, in, out, err, fs.Given("dir")};
  if (!words->empty()) inv.args.assign(words->begin() + 1, words->end());
  // Where the Windows service runs, some commands belong to it: answered here or handed to an elevated window.
  if (auto handed = HandOver(words->empty() ? "" : word, inv.args, inv.dir_given, args, err)) return *handed;
  if (word == "service") {
    const std::vector<std::string> global(args.begin(), args.end() - static_cast<std::ptrdiff_t>(words->size()));
    if (auto done = ServiceCommand(flags, inv.dir_given, global, inv.args, out, err)) return *done;
    if (flags.dir.empty()) {
      base::Log("the data folder is unknown (no home folder): give one with -dir");
      return kExitFailed;
    }
    return RunHost(inv);  // the role just set runs as the host
  }

  const auto& commands = Commands();
  const auto row = std::find_if(commands.begin(), commands.end(), [&](const CommandRow& c) { return c.name == word; });
  // A word with no command goes the way of the store's commands, and gets the usage once the store is open.
  const bool known = row != commands.end() && (row->run || row->with_store);
  const Needs needs = known ? row->needs : Needs::kStore;
  if (needs == Needs::kNothing) return row->run(inv);
  if (!flags.review_code.empty() && !flags.relay_only) {
    err << base::LogStamp(std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()))
        << "-review-code is for a computer kept for app reviewers: it needs -relay-only\n";
    return kExitFailed;
  }
  if (needs == Needs::kFlags) return row->run(inv);
  if (flags.dir.empty()) {
    base::Log("the data folder is unknown (no home folder): give one with -dir");
    return kExitFailed;
  }
  if (needs == Needs::kDataFolder) return row->run(inv);
  return WithStore(inv, [&](store::Store& store) {
    if (known) return row->with_store(inv, store);
    err << UsageText(fs);
    return kExitUsage;
  });
}

}  // namespace quillmere::cmd

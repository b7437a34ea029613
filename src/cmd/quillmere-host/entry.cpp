#include "cmd/quillmere-host/entry.h"

#include <istream>
#include <ostream>

#include <filesystem>

#include "base/log.h"
#include "cmd/quillmere-host/agent_hook.h"
#include "cmd/quillmere-host/agent_limits_command.h"
#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/console_screen.h"
#include "cmd/quillmere-host/counts.h"
#include "cmd/quillmere-host/diagnostics.h"
#include "cmd/quillmere-host/guard_command.h"
#include "cmd/quillmere-host/licences.h"
#include "cmd/quillmere-host/mcp_command.h"
#include "cmd/quillmere-host/version.h"

namespace quillmere::cmd {

std::map<std::string, Command>& StorelessCommands() {
  static auto* table = new std::map<std::string, Command>{
      {"version",
       [](const Invocation& inv) {
         inv.out << base::Sprintf("quillmere-host %s (build %s)\n", kVersion, kBuild);
         return kExitOk;
       }},
      {"licences",
       [](const Invocation& inv) {
         inv.out << kLicences;
         return kExitOk;
       }},
      {"licenses",
       [](const Invocation& inv) {
         inv.out << kLicences;
         return kExitOk;
       }},
      {"agent-hook", AgentHook},
      {"console-screen", ConsoleScreenCommand},
      {"agent-limits", AgentLimitsCommand},
      {"guard", GuardCommand},
      {"mcp", McpCommand},
      {"midi-test", MidiTestCommand},
      {"picture-test", [](const Invocation& inv) { return platform::PictureTest(inv); }},
  };
  return *table;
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
  const std::string command = words->empty() ? "run" : words->front();
  Invocation inv{flags, {}, in, out, err};
  if (!words->empty()) inv.args.assign(words->begin() + 1, words->end());

  // version and licences print whatever else the flags say.
  if (command == "version" || command == "licences" || command == "licenses") {
    return StorelessCommands().at(command)(inv);
  }
  if (!flags.review_code.empty() && !flags.relay_only) {
    err << base::LogStamp(std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()))
        << "-review-code is for a computer kept for app reviewers: it needs -relay-only\n";
    return kExitFailed;
  }
  if (auto it = StorelessCommands().find(command); it != StorelessCommands().end()) return it->second(inv);

  // Every other command opens the pairing store first.
  if (flags.dir.empty()) {
    base::Log("the data folder is unknown (no home folder): give one with -dir");
    return kExitFailed;
  }
  // The counts' switch and ledger are files of the data folder; the store stays closed.
  if (command == "counts") return CountsCommand(inv);
  // Opening the store would write it: a second host leaves the running one's as it is.
  if (command == "run" && store::Store::RunningIn(flags.dir)) return ShowRunning(inv);
  RunArgs run;
  std::error_code ec;
  const auto pairing = std::filesystem::path(flags.dir) / "pairing.json";
  if (const auto mtime = std::filesystem::last_write_time(pairing, ec); !ec) {
    run.pairing_mtime = std::chrono::time_point_cast<base::Duration>(std::chrono::file_clock::to_sys(mtime));
  }
  auto store = store::Store::Open(flags.dir);
  if (!store) {
    base::Log(store.error().message());
    return kExitFailed;
  }
  if (command == "run") return Run(inv, **store, run);
  if (command == "pair") return Pair(inv, **store);
  if (command == "setup") return Setup(inv, **store);
  if (command == "send") return Send(inv);
  if (command == "stats") return StatsCommand(inv);
  err << UsageText(fs);
  return kExitUsage;
}

}  // namespace quillmere::cmd

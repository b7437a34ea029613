#include "cmd/quillmere-host/entry.h"

#include <algorithm>
#include <filesystem>
#include <istream>
#include <ostream>

#include "core/base/log.h"
#include "core/base/platform.h"
#include "cmd/quillmere-host/agent_context_command.h"
#include "cmd/quillmere-host/agent_disk_command.h"
#include "cmd/quillmere-host/agent_hook.h"
#include "cmd/quillmere-host/agent_limits_command.h"
#include "cmd/quillmere-host/agent_sessions_command.h"
#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/console_screen.h"
#include "cmd/quillmere-host/counts.h"
#include "cmd/quillmere-host/data_names.h"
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
#include "cmd/quillmere-host/port_check.h"
#include "core/logfile/logfile.h"

namespace quillmere::cmd {

namespace {

// A one-shot command's standard error is for its own words. The lines it shares with the host (what the guard,
// the stores and the features log as they work) go to the data folder's host.log beside the host's own; with no
// log file to open they stay on standard error rather than be lost.
class CommandLog {
 public:
  // No folder: the log stays where it goes.
  explicit CommandLog(const std::string& dir) {
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return;
    auto file = logfile::File::Open((std::filesystem::path(dir) / data_names::kHostLog).string(), kHostLogLimit);
    if (file) {
      previous_ = base::SetLogOutput(*file);
    } else {
      logfile::LogStaysOnStderr(file.error());
    }
  }
  ~CommandLog() {
    if (previous_) base::SetLogOutput(previous_);
  }
  CommandLog(const CommandLog&) = delete;
  CommandLog& operator=(const CommandLog&) = delete;

 private:
  std::shared_ptr<base::LogOutput> previous_;
};

// The host, the service's roles and the viewer are programs that keep running and log as they go; the other
// commands are done once they have answered. The uninstall deletes the data folder, which Windows can't do while
// a file in it is open: its lines stay on standard error.
bool LogsInDataFolder(std::string_view word) {
  return word != "run" && word != "service" && word != "view" && word != "uninstall";
}

int Licences(const Invocation& inv) {
  if (!inv.args.empty()) return UsageError(inv, "licences", NotItsWord(inv.args[0]));
  inv.out << kLicences;
  return kExitOk;
}

// The store is opened by the store's commands alone: opening it writes it.
int WithStore(const Invocation& inv, const std::function<int(store::Store&)>& command,
              const std::filesystem::path& folder = {}) {
  auto store = store::Store::Open(folder.empty() ? inv.flags.dir : folder.string());
  if (!store) {
    inv.err << store.error().message() << "\n";
    return kExitFailed;
  }
  return command(**store);
}

int RunHost(const Invocation& inv) {
  const RoleSteps& role = StepsOf(Role().kind);
  // The copy that restarted this one still holds the store until it ends; the service starts its own processes anew.
  if (Role().kind == ProcessRole::Kind::kPlain) winface::WaitForRestarter();
  // A second host leaves the running one's store as it is. The running lock says whether one runs: its
  // "running.json" may be gone or damaged.
  if (role.prepares && store::Store::HeldIn(inv.flags.dir)) return ShowRunning(inv);
  const std::filesystem::path folder = StoreFolder(inv.flags.dir, role);
  RunArgs run;
  std::error_code ec;
  if (const auto mtime = std::filesystem::last_write_time(folder / "pairing.json", ec); !ec) {
    run.pairing_mtime = std::chrono::time_point_cast<base::Duration>(std::chrono::file_clock::to_sys(mtime));
  }
  return WithStore(inv, [&](store::Store& store) { return Run(inv, store, run); }, folder);
}

CommandRow Plain(std::string_view name, std::string_view usage, Needs needs, std::string_view synopsis,
                 std::string_view about, std::function<int(const Invocation&)> run) {
  return {name, usage, needs, synopsis.empty() ? usage : synopsis, about, std::move(run), {}};
}
CommandRow OnStore(std::string_view name, std::string_view usage, std::string_view synopsis, std::string_view about,
                   std::function<int(const Invocation&, store::Store&)> run) {
  return {name, usage, Needs::kStore, synopsis.empty() ? usage : synopsis, about, {}, std::move(run)};
}

bool IsHelp(std::string_view word) { return word == "--help" || word == "-help" || word == "-h"; }

const CommandRow* Find(std::string_view name) {
  const auto& commands = Commands();
  const auto row = std::find_if(commands.begin(), commands.end(), [&](const CommandRow& c) { return c.name == name; });
  return row == commands.end() ? nullptr : &*row;
}

// The words after `run` were once dropped without a word: flags belong before the command.
int RunWords(const Invocation& inv) {
  if (inv.args.empty()) return kExitOk;
  return UsageError(inv, "run",
                    base::Sprintf("%q: run takes no words, and the flags go before the command "
                                  "(quillmere-host -port 1234 run)",
                                  inv.args.front()));
}

}  // namespace

const std::vector<CommandRow>& Commands() {
  using enum Needs;
  static const auto* table = new std::vector<CommandRow>{
      Plain("run", "run", kDataFolder, "[flags] run",
            "runs Quillmere: phones pair with and link to this computer (quillmere-host -help lists the flags)",
            RunHost),
      Plain("version", "version", kNothing, "", "prints the program's version",
            [](const Invocation& inv) {
              if (!inv.args.empty()) return UsageError(inv, "version", NotItsWord(inv.args[0]));
              inv.out << base::Sprintf("quillmere-host %s (build %s)\n", kVersion, kBuild);
              return kExitOk;
            }),
      OnStore("pair", "pair [--for 15m\u202624h]", "pair [--for 15m\u202624h] [--png FILE]",
              "opens the running Quillmere's pairing window and shows its code, link and QR code", Pair),
      OnStore("setup", "setup [--yes] [CODE]", kSetupUsage, "", Setup),
      Plain("view", "view [-no-open] [-port n]", kDataFolder, "",
            "shows another paired computer in a page of this computer's browser", ViewCommand),
      // The store is opened first, as for the other commands that talk to the running host.
      OnStore("send", "send FILE\u2026", "", "sends files to the phones linked to the running Quillmere",
              [](const Invocation& inv, store::Store&) { return Send(inv); }),
      Plain("mcp", "mcp [--help] | mcp remote on|off|status|revoke|approve CODE|deny CODE", kDataFolder, "",
            "serves Quillmere's tools to an AI assistant over standard input and output; --help shows how to set "
            "one up",
            McpCommand),
      OnStore("stats", "stats [n]", "stats [count]", "prints samples of the system statistics phones receive",
              [](const Invocation& inv, store::Store&) { return StatsCommand(inv); }),
      Plain("agent-limits", "agent-limits [--watch [seconds] | --ask]", kDataFolder, "",
            "prints the AI agents' usage limits as phones receive them", AgentLimitsCommand),
      OnStore("agent-context", "agent-context [pid]", "",
              "prints what the AI agent in front (or in process pid) works on, as phones receive it",
              AgentContextCommand),
      Plain("work-kind", "work-kind [--watch]", kDataFolder, "",
            "prints the kind of work in front, as phones receive it", WorkKindCommand),
      Plain("agent-sessions", "agent-sessions [--watch [--detail] [seconds]]", kDataFolder, "",
            "prints the AI agent sessions as phones receive them, and what a check costs", AgentSessionsCommand),
      Plain("agent-disk", "agent-disk [--measure] [--no-docker]", kDataFolder, "",
            "prints how much disk the AI agents' projects and caches take", AgentDiskCommand),
      Plain("agent-hook", "agent-hook [state]", kFlags, "",
            "the hook AI agents run to report their state (the agents run it)", AgentHook),
      Plain("guard", "guard [on|off] [timeout m] [fallback deny|computer] [loop on|off] [long on|off] [forget]",
            kDataFolder,
            "guard [on|off] [timeout <minutes>] [fallback deny|computer] [loop on|off] [long on|off] [forget]",
            "shows or changes the guard that asks a phone before an AI agent's risky steps", GuardCommand),
      Plain("awake", "awake [battery on|off]", kDataFolder, "",
            "shows or changes keeping this computer awake while its AI works", AwakeCommand),
      // Left out of the usage line.
      Plain("continues", "", kDataFolder, "continues [cancel <id|all>]",
            "lists the agent sessions to be continued when their limit resets, or cancels them", ContinuesCommand),
      Plain("midi-test", "midi-test [seconds]", kFlags, "",
            "opens Quillmere's MIDI port, plays a scale into it and listens (10 s unless told)", MidiTestCommand),
      Plain("picture-test", "picture-test [seconds] [h264]", kFlags, "",
            base::kWindows ? "tests showing this computer's screen: capture and encoding, each test stream 5 s unless "
                             "told"
                           : "tests showing a Windows computer's screen: capture and encoding (it runs only on "
                             "Windows)",
            [](const Invocation& inv) { return platform::PictureTest(inv); }),
      Plain("update", "update", kFlags, "", "installs a newer Quillmere now, if there is one", UpdateCommand),
      Plain("autoupdate", "autoupdate [on|off]", kDataFolder, "", "shows or changes automatic updates",
            AutoupdateCommand),
      Plain("uninstall", "", kFlags, "uninstall [--quiet]", "takes Quillmere away for this user", UninstallCommand),
      // The counts' switch and ledger are files of the data folder; the store stays closed.
      Plain("counts", "counts [on|off|status]", kDataFolder, "",
            "shows or changes whether this computer counts its installs", CountsCommand),
      Plain("licences", "licences", kNothing, "", "prints the open-source notices", Licences),
      Plain("licenses", "", kNothing, "licenses", "prints the open-source notices", Licences),
      Plain("console-screen", "", kFlags, "console-screen <pid>",
            "prints the text in the console window of a process (the sessions service runs it)",
            ConsoleScreenCommand),
      // Answered before the table is read (its words may hand the program over); here for its usage.
      Plain("service", "", kFlags, std::string_view(kServiceUsage).substr(std::string_view("usage: quillmere-host ").size()),
            "installs, removes or shows the Windows service that serves the lock screen and every user", {}),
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

std::string CommandUsage(std::string_view command) {
  // A sub-command ("mcp remote") has its command's usage.
  const CommandRow* row = Find(command.substr(0, command.find(' ')));
  return "usage: quillmere-host " + std::string(row ? row->synopsis : command) + "\n";
}

int UsageError(const Invocation& inv, std::string_view command, std::string_view complaint) {
  if (!complaint.empty()) inv.err << "quillmere-host " << command << ": " << complaint << "\n";
  inv.err << CommandUsage(command);
  return kExitUsage;
}

base::Status MakeDataFolder(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  }
  if (ec) return base::Fail(base::Error::FromSystem(ec, "mkdir", dir));
  return base::Ok();
}

std::string NotItsWord(std::string_view word) { return base::Sprintf("%q isn't a word it takes", word); }

int OnlyOnWindows(std::ostream& err, std::string_view command) {
  err << "quillmere-host " << command << " runs only on Windows.\n";
  return kExitFailed;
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
  const CommandRow* row = Find(word);
  // Every command answers --help before doing anything; mcp's own --help is its setup text.
  const bool own_help = word == "mcp" && !inv.args.empty() && IsHelp(inv.args.front());
  if (row && !own_help && std::any_of(inv.args.begin(), inv.args.end(), IsHelp)) {
    out << CommandUsage(word);
    if (!row->about.empty()) out << row->about << "\n";
    return kExitOk;
  }
  // version and licences answer whatever the other flags say; every other command needs the flags to agree first,
  // before any port, service or desktop is touched.
  if (row && row->needs == Needs::kNothing) return row->run(inv);
  if (!flags.review_code.empty() && !flags.relay_only) {
    err << base::LogStamp(std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()))
        << "-review-code is for a computer kept for app reviewers: it needs -relay-only\n";
    return kExitFailed;
  }
  if (word == "run") {
    if (int status = RunWords(inv); status != kExitOk) return status;
    for (const base::Status& s : {fs.Given("name") ? CheckName(flags.name) : base::Ok(), CheckSize(flags.size),
                                  CheckHz(flags.hz), CheckPort("port", flags.port),
                                  CheckPort("mcp-port", flags.mcp_port), CheckSetup(flags.setup),
                                  CheckReviewCode(flags.review_code), CheckRelayOnly(flags.relay_only, flags.relay)}) {
      if (!s) {
        err << s.error().message() << "\n";
        return kExitFailed;  // as a start that fails
      }
    }
  }
  // Where the Windows service runs, some commands belong to it: answered here or handed to an elevated window.
  if (auto handed = HandOver(words->empty() ? "" : word, inv.args, inv.dir_given, args, err)) return *handed;
  if (word == "service") {
    const std::vector<std::string> global(args.begin(), args.end() - static_cast<std::ptrdiff_t>(words->size()));
    if (auto done = ServiceCommand(flags, inv.dir_given, global, inv.args, out, err)) return *done;
    if (flags.dir.empty()) {
      err << kNoDataFolder << "\n";
      return kExitFailed;
    }
    return RunHost(inv);  // the role just set runs as the host
  }

  if (word == "run" && !flags.dir.empty() && !store::Store::HeldIn(flags.dir)) {
    // Told before the desktop starts, which takes a while; a host already running here is shown instead.
    if (base::Status s = CheckLinkPort(flags.port, flags.relay_only); !s) {
      err << s.error().message() << "\n";
      return kExitFailed;
    }
    if (base::Status s = CheckMcpPort(flags.mcp_port); !s) err << s.error().message() << "\n";
  }

  const CommandLog command_log(LogsInDataFolder(word) ? flags.dir : std::string());
  // A word with no command goes the way of the store's commands, and gets the usage once the store is open.
  const bool known = row && (row->run || row->with_store);
  const Needs needs = known ? row->needs : Needs::kStore;
  if (needs == Needs::kFlags) return row->run(inv);
  if (flags.dir.empty()) {
    err << kNoDataFolder << "\n";
    return kExitFailed;
  }
  if (needs == Needs::kDataFolder) return row->run(inv);
  return WithStore(inv, [&](store::Store& store) {
    if (known) return row->with_store(inv, store);
    err << base::Sprintf("quillmere-host: %q isn't a command\n", word) << UsageText(fs);
    return kExitUsage;
  });
}

}  // namespace quillmere::cmd

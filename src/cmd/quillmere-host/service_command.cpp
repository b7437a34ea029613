/*
 * Carries out the `service` words, and decides for other commands whether this process may run
 * them at all. ServiceCommand either finishes a word and gives its exit status, or, for `host` and
 * `worker`, fills the shared Role() and the folder flags and gives nothing, so that the host
 * start-up that follows reads them. KeepWorker closes the circle: the session host starts a
 * program with the words of WorkerWords, and that program comes back in through the `worker`
 * branch. HandOver is asked before a command runs, since it may answer the command or pass it to
 * an elevated console instead.
 */
#include "cmd/quillmere-host/service_command.h"

#include <ostream>
#include <thread>

#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/entry.h"
#include "core/base/flags.h"
#include "core/base/log.h"
#include "core/base/path_text.h"
#include "core/logfile/logfile.h"
#include "core/private/private.h"
#include "host/host.h"
#include "net/setupcounts/counts.h"
#include "net/store/folders.h"

namespace quillmere::cmd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotInstalled =
    "The Quillmere service isn't installed: Quillmere stops at the lock screen, UAC questions and programs run as "
    "administrator.";

// A failure of a typed command: its message through the log, and status 1.
int Fatal(const std::string& message) {
  // Unlike base::Fatal this returns, so the caller has to return its status for the command to
  // end.
  base::Log(message);
  return kExitFailed;
}

// A null machine means there is nothing to ask, and the operating system then picks the answer.
// HandOver prints the same text above its refusal to start a second host.
std::string StatusOf(const ServiceSystem& sys) {
  auto m = sys.machine();
  if (m) return winsvc::Status(*m);
  // Only Windows has services, and the lock screen and UAC to need one for.
  return platform::OsName() == "windows"
             ? kNotInstalled
             : "There is no Quillmere service here: it is a Windows service. quillmere-host run serves this computer.";
}

int Usage(std::ostream& err, std::span<const std::string> words) {
  // `replace` gets here when its file is missing or followed by more words: the word itself is
  // right, so the usage line alone is shown.
  if (!words.empty() && words[0] != "replace") err << "quillmere-host service: " << NotItsWord(words[0]) << "\n";
  err << kServiceUsage << "\n";
  return kExitUsage;
}

// The command's own flags; nothing when they parsed, else the exit status.
std::optional<int> ParseOwn(base::FlagSet& fs, const std::string& set, std::span<const std::string> words,
                            std::ostream& err) {
  // Asking for help prints the flags and succeeds; a flag that doesn't parse prints its error
  // first and gives the usage status.
  auto rest = fs.Parse(words);
  if (rest) return std::nullopt;
  if (!rest.error().Is(base::ErrHelp())) err << rest.error().message() << "\n";
  err << "Usage of " << set << ":\n" << fs.Defaults();
  return rest.error().Is(base::ErrHelp()) ? kExitOk : kExitUsage;
}

}  // namespace

ProcessRole& Role() {
  // Made on first use and never deleted, so no destructor closes the role's log or stop context
  // while the program is exiting.
  static ProcessRole* role = new ProcessRole;
  return *role;
}

// Install and uninstall read their own flags before they ask for the machine, so help for them
// works on a system without services too. The role branches return nothing only at their very end;
// each earlier return is a status that ends the process.
std::optional<int> ServiceCommand(GlobalFlags& flags, bool dir_given, std::span<const std::string> global,
                                  std::span<const std::string> words, std::ostream& out, std::ostream& err,
                                  const ServiceSystem& sys) {
  static const std::vector<std::string> kWords = {"install", "uninstall", "status", "run", "host", "worker", "replace"};
  if (words.empty() || std::find(kWords.begin(), kWords.end(), words[0]) == kWords.end() ||
      (words[0] == "replace" && words.size() != 2)) {
    return Usage(err, words);
  }
  const std::string& word = words[0];
  const auto rest = words.subspan(1);
  const fs::path data = winsvc::DataDir();

  if (word == "install") {
    base::FlagSet own;
    bool keep = false;
    own.Bool("keep-pairings", &keep, false,
             "start from the phones this user's own Quillmere has paired, so they needn't pair again (only if you "
             "trust everything that ran as this user)");
    if (auto done = ParseOwn(own, "service install", rest, err)) return *done;
    auto m = sys.machine();
    if (!m) return OnlyOnWindows(err, "service install");
    if (dir_given) return Fatal("the service keeps its pairings in " + base::PathText(data) + ": -dir isn't for it");
    winsvc::InstallArgs args;
    // All the global words go along as typed; the port and relay-only are handed over in parsed
    // form as well.
    args.global.assign(global.begin(), global.end());
    if (keep) args.pairings = store::UserDir() / "pairing.json";
    args.port = flags.port;
    args.relay_only = flags.relay_only;
    const std::string no_counts = sys.env("QUILLMERE_NO_COUNTS");
    // Unset, empty and "0" leave the counts on; any other value, even "false", turns them off. The
    // callback is given the folder by the install, so nothing is written here.
    if (!no_counts.empty() && no_counts != "0") {
      args.counts_off = [](const fs::path& dir) { return setupcounts::SetOff(dir, true); };
    }
    if (base::Status s = winsvc::Install(*m, args, out); !s) return Fatal(s.error().message());
    return kExitOk;
  }
  if (word == "uninstall") {
    base::FlagSet own;
    bool purge = false;
    own.Bool("purge", &purge, false, "also delete the machine's pairings and logs");
    if (auto done = ParseOwn(own, "service uninstall", rest, err)) return *done;
    auto m = sys.machine();
    if (!m) return OnlyOnWindows(err, "service uninstall");
    if (base::Status s = winsvc::Uninstall(*m, purge, out); !s) return Fatal(s.error().message());
    return kExitOk;
  }
  if (word == "status") {
    out << StatusOf(sys) << "\n";
    return kExitOk;
  }
  if (word == "run") {
    if (base::Status s = winsvc::Run(global); !s) return Fatal(s.error().message());
    return kExitOk;
  }
  if (word == "replace") {
    auto m = sys.machine();
    if (!m) return OnlyOnWindows(err, "service replace");
    // rest[0] exists: the check at the top let `replace` through only with exactly two words.
    if (base::Status s = winsvc::ReplaceProgram(*m, base::PathFromText(rest[0])); !s) return Fatal(s.error().message());
    // Only a running service picks the new build up by itself.
    out << (winsvc::RunsOn(*m, m->ProgramDir() / winsvc::kProgramFile)
                ? "The new build is in place. The service starts again on it within a minute, once no phone is using "
                  "this PC.\n"
                : "The new build is in place. The service runs it when it next starts (sc start Quillmere).\n");
    return kExitOk;
  }

  ProcessRole& role = Role();
  if (word == "host") {
    if (!sys.is_system()) {
      return Fatal("`service host` is what the Quillmere service starts, as the system: it isn't run by hand");
    }
    auto args = winsvc::Started(rest);
    if (!args) return Fatal(args.error().message());
    // A log file that can't be opened doesn't stop the role. Keeping it in the role holds it open
    // after this function returns.
    if (auto log = logfile::File::Use(data / "host.log", 4 << 20)) role.log = *log;
    role.kind = ProcessRole::Kind::kSessionHost;
    role.stop = winsvc::Stopped(*args);
    winsvc::UseAttention(args->Handle("attention"));
    platform::UseAttentionHook(winsvc::Attention);
    // The service's folder is this role's own default, as the user's is a plain host's.
    flags.default_dir = data;
    // A folder given with -dir wins for the data, while default_dir names the service's folder
    // either way.
    if (!dir_given) flags.dir = data;
    return std::nullopt;
  }
  // The worker.
  if (sys.is_system()) return Fatal("`service worker` runs as the signed-in user, never as the system");
  auto args = winsvc::Started(rest);
  if (!args) return Fatal(args.error().message());
  // The role is touched only once the start words and both pipe ends have proved good. The ends
  // are moved into it and moved on again by the host's start, so they serve one run.
  auto pipes = winsvc::WorkerPipes(*args);
  if (!pipes) return Fatal(pipes.error().message());
  const fs::path user = store::UserDir();
  // A service install may be the first to use the user's folder.
  if (base::Status s = private_::Folder(user); !s) base::Logf("worker: %v", s.error());
  if (auto log = logfile::File::Use(user / "worker.log", 1 << 20)) role.log = *log;
  role.kind = ProcessRole::Kind::kWorker;
  role.from_host = std::move(pipes->first);
  role.to_host = std::move(pipes->second);
  role.stop = winsvc::Stopped(*args);
  // The user's data folder, where the user's own commands (`mcp`, the
  // agents' hooks) find the worker; its pairing store is a folder of its own there.
  flags.default_dir = user;
  if (!dir_given) flags.dir = user;
  return std::nullopt;
}

std::optional<int> HandOver(const std::string& command, std::span<const std::string> after_command, bool dir_given,
                            std::span<const std::string> all_words, std::ostream& err, const ServiceSystem& sys) {
  // An elevated process always goes on here: that is what lets the command handed over below do
  // its work, instead of being handed over again.
  if (dir_given || !sys.installed() || sys.is_elevated()) return std::nullopt;
  if (command.empty() || command == "run") {
    err << StatusOf(sys) << "\n"
        << "Quillmere already runs on this PC as a service. Pair a phone with: quillmere-host pair\n";
    return kExitFailed;
  }
  // `service status` and `service worker` stay in this process; `service uninstall`, for example,
  // goes to the elevated console, as does `service` with no word after it.
  const bool service_here =
      command == "service" && !after_command.empty() && (after_command[0] == "status" || after_command[0] == "worker");
  if (!(command == "pair" || command == "counts" || (command == "service" && !service_here))) return std::nullopt;
  if (base::Status s = sys.as_administrator(all_words); !s) {
    err << base::Sprintf("This needs an administrator (%v). Start a terminal as administrator and run it there.\n",
                         s.error());
    return kExitFailed;
  }
  return kExitOk;
}

// Being elevated changes nothing here, unlike in HandOver.
std::string SetupElsewhere(bool dir_given, const ServiceSystem& sys) {
  if (dir_given || !sys.installed()) return "";
  return "Quillmere runs on this PC as a service: setup codes work with the Quillmere app only, for now.\nPair a phone "
         "with: quillmere-host pair";
}

std::vector<std::string> WorkerWords(const GlobalFlags& flags) {
  // The flags stand before `service worker` because they are global ones. With a name of Desk and
  // port 9000, not the default, the words are: -name Desk -mcp-port 9000 service worker.
  std::vector<std::string> words = {"-name", flags.name};
  if (flags.mcp_port != kDefaultMcpPort) {
    words.insert(words.end(), {"-mcp-port", std::to_string(flags.mcp_port)});
  }
  words.insert(words.end(), {"service", "worker"});
  return words;
}

// Blocks until the stop, so it needs a thread of its own. With the default waits, a worker that
// ran 4 seconds is followed by 60 and then 3 seconds of waiting, 63 in all; one that ran 10
// seconds or longer, or never started, by 3.
void KeepWorker(host::Host& host, const std::vector<std::string>& words, const base::Context& stop,
                const WorkerStarter& start, KeeperWaits waits) {
  // Only the first failure in a row is logged, or a start that keeps failing would add a line at
  // every retry.
  bool failing = false;
  while (!stop.Done()) {
    auto worker = start(words);
    if (worker) {
      failing = false;
      base::Logf("worker: started as the signed-in user (pid %d)", worker->child->Pid());
      const auto started = base::Clock::now();
      // A stop ends the worker, and with it the pipe the host is serving.
      const base::Context served = stop.Child();
      std::thread ender([&] {
        (void)served.SleepFor(base::Duration::max());
        // The sleep also ends when `served` alone is cancelled, after the worker went by itself;
        // only a real stop ends the child from here.
        if (stop.Done()) worker->child->End();
      });
      base::Status ended = host.ServeWorker(std::move(worker->from), std::move(worker->to));
      // Without this cancel the join would wait for the stop. The join has to come before `worker`
      // and `served` go out of scope, as the thread holds references to both.
      served.Cancel();
      ender.join();
      base::Logf("worker: ended (%v)", ended ? base::Error("the pipe closed") : ended.error());
      // The pipe can close while the process lives on, so it is ended before another is started.
      // After a stop this may be the second End for the same child.
      worker->child->End();
      if (base::Clock::now() - started < waits.short_run && !stop.SleepFor(waits.after_short)) return;
    } else {
      if (!failing) base::Logf("worker: not started (%v); trying again as things change", worker.error());
      failing = true;
    }
    if (!stop.SleepFor(waits.retry)) return;
  }
}

}  // namespace quillmere::cmd

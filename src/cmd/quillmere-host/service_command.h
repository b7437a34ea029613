#pragma once
// `service`: installs, removes, reports and replaces the Windows service,
// and is the entry of the program's own roles (the service, the per-session
// host, the user's worker). Also the hand-over that sends a command needing
// the service's rights to a new elevated console, the worker keeper of the
// per-session host, and the setup command's refusal where the service runs.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "cmd/quillmere-host/global_flags.h"
#include "core/base/context.h"
#include "net/wire/framer.h"
#include "platform/windows/winsvc/service.h"

namespace quillmere::host {
class Host;
}

namespace quillmere::cmd {

// The process's role, set by `service host` and `service worker` and read by the host's start.
struct ProcessRole {
  enum class Kind { kPlain, kSessionHost, kWorker };
  Kind kind = Kind::kPlain;
  std::unique_ptr<wire::Stream> from_host, to_host;  // the worker's pipe ends
  base::Context stop = base::Context::Background().Child();  // the parent asks the process to end
  std::shared_ptr<void> log;  // the role's log file, kept open while the process runs
};
ProcessRole& Role();

// What the service commands ask of the system; tests give their own.
struct ServiceSystem {
  std::function<bool()> is_system = winsvc::IsSystem;
  std::function<bool()> is_elevated = winsvc::IsElevated;
  std::function<bool()> installed = winsvc::Installed;
  std::function<std::shared_ptr<winsvc::Machine>()> machine = [] {
    return std::shared_ptr<winsvc::Machine>(winsvc::ThisMachine());
  };
  std::function<base::Status(std::span<const std::string>)> as_administrator = winsvc::AsAdministrator;
  std::function<std::string(const std::string&)> env = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v != nullptr ? std::string(v) : std::string();
  };
};

inline constexpr const char* kServiceUsage =
    "usage: quillmere-host [flags] service install [--keep-pairings] | uninstall [--purge] | status | replace FILE";

// `service WORDS…` after the global words as typed. Nothing when the process
// goes on as the host in the role just set (flags.dir then names its data
// folder); otherwise the exit status.
std::optional<int> ServiceCommand(GlobalFlags& flags, bool dir_given, std::span<const std::string> global,
                                  std::span<const std::string> words, std::ostream& out, std::ostream& err,
                                  const ServiceSystem& sys = {});

// Called first for every command (empty: none): the exit status when the
// command was answered or handed to an elevated window; nothing when it runs here.
std::optional<int> HandOver(const std::string& command, std::span<const std::string> after_command, bool dir_given,
                            std::span<const std::string> all_words, std::ostream& err, const ServiceSystem& sys = {});

// The setup command's refusal where the host runs as the service and no folder of its own was given; else empty.
std::string SetupElsewhere(bool dir_given, const ServiceSystem& sys = {});

// The per-session host keeps one worker running as the signed-in user until the stop.
struct KeeperWaits {
  base::Duration retry = std::chrono::seconds(3);
  base::Duration short_run = std::chrono::seconds(10);
  base::Duration after_short = std::chrono::seconds(60);
};
using WorkerStarter = std::function<base::Result<winsvc::StartedWorker>(const std::vector<std::string>&)>;
void KeepWorker(host::Host& host, const std::vector<std::string>& words, const base::Context& stop,
                const WorkerStarter& start = winsvc::StartWorker, KeeperWaits waits = {});
// The worker's words: the computer's name and, when the service was given another one, the port its
// assistant tools serve on (the session host runs no tools of its own).
std::vector<std::string> WorkerWords(const GlobalFlags& flags);

}  // namespace quillmere::cmd

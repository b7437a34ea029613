/*
 * Checks the update server for a newer build, installs it over the running program, and shows or
 * sets the automatic update switch. UpdateCommand gathers what UpdateNow needs: the program's
 * path, the build number, the key, and from WhoTakesIt who will start the new build, which changes
 * nothing but the closing sentence. Both commands check their words before the system, so a wrong
 * word is a usage error on any platform, while a right one goes on only on Windows.
 */
#include "cmd/quillmere-host/update_command.h"

#include <algorithm>
#include <cstdlib>

#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/version.h"
#include "core/base/bytes.h"
#include "net/store/store.h"
#include "net/update/files.h"
#include "net/update/place.h"
#include "platform/windows/winsvc/install.h"
#include "platform/windows/winsvc/service.h"

namespace quillmere::cmd {

namespace {
constexpr const char* kProduct = "Quillmere for Windows";
}  // namespace

// Drops every trailing slash, so "x", "x/" and "x//" name the same server; an empty base stays
// empty. The request timeout is set to the download limit, because the client fetches whole builds
// as well as the small manifest.
update::Client UpdateClient(const std::string& base) {
  std::string b = base;
  while (b.ends_with('/')) b.pop_back();
  web::Options options;
  options.request_timeout = update::kDownloadWithin;
  return update::Client{b, std::string("quillmere-host/") + kVersion, update::DefaultFetcher(options)};
}

// The service comes first, whatever the folder says. A held folder then counts only when it isn't
// the service's: held and the service's gives kNobody, since the host holding it runs another
// program than the one updated.
Taker WhoTakesIt(bool service_runs_it, bool folder_held, bool folder_is_services) {
  if (service_runs_it) return Taker::kService;
  if (folder_held && !folder_is_services) return Taker::kHost;
  return Taker::kNobody;
}

int UpdateNow(const std::string& base, const update::Key& key, int64_t build, const std::filesystem::path& running,
              Taker taker, std::ostream& out, std::ostream& err) {
  const update::Client client = UpdateClient(base);
  auto checked = client.Check(base::Context::Background(), key, build);
  // An unreachable server and a manifest signed by another key both end here, before anything is
  // placed.
  if (!checked) {
    err << base::Sprintf("Couldn't check for an update: %v\n", checked.error());
    return kExitFailed;
  }
  const update::Manifest& m = checked->manifest;
  // No file in the answer means there is nothing newer, which is a success and leaves the program
  // as it is.
  if (!checked->file) {
    out << base::Sprintf("%s %s (build %d) is up to date (the newest is %s, build %d).\n", kProduct, kVersion, build,
                         m.version, m.build);
    return kExitOk;
  }
  // Flushed so that the line is seen before the download, which may take a while.
  out << base::Sprintf("Getting %s %s (build %d)\u2026\n", kProduct, m.version, m.build) << std::flush;
  if (auto s = update::PlaceUpdate(client, m, running); !s) {
    err << base::Sprintf("The update didn't install: %v\n", s.error());
    return kExitFailed;
  }
  const char* next = taker == Taker::kService ? "The service starts Quillmere again on it within a minute, once "
                                                "nothing is streaming."
                     : taker == Taker::kHost ? "Quillmere starts again on it within a minute, once nothing is streaming."
                                             : "Quillmere runs it the next time it starts.";
  out << base::Sprintf("Installed %s (build %d). %s\n", m.version, m.build, next);
  return kExitOk;
}

int UpdateCommand(const Invocation& inv) {
  if (!inv.args.empty()) {
    return UsageError(inv, "update", NotItsWord(inv.args[0]));
  }
  // The builds the update server offers are Windows builds.
  if (platform::OsName() != "windows") return OnlyOnWindows(inv.err, "update");
  auto running = update::RunningProgram();
  if (!running) {
    inv.err << running.error().message() << "\n";
    return kExitFailed;
  }
  const auto machine = winsvc::ThisMachine();
  const std::filesystem::path dir = inv.flags.dir;
  std::error_code ec;
  // An empty data folder skips both folder questions, leaving the service or nobody. The error
  // code form of equivalent gives false instead of throwing when a folder doesn't exist, so ec
  // needs no look.
  const Taker taker = WhoTakesIt(machine && winsvc::RunsOn(*machine, *running),
                                 !dir.empty() && store::Store::HeldIn(dir),
                                 !dir.empty() && std::filesystem::equivalent(dir, winsvc::DataDir(), ec));
  return UpdateNow(inv.flags.updates, UpdateKey(), std::strtoll(kBuild, nullptr, 10), *running, taker, inv.out,
                   inv.err);
}

int AutoupdateCommand(const Invocation& inv) {
  if (inv.args.size() > 1 || (inv.args.size() == 1 && inv.args[0] != "on" && inv.args[0] != "off")) {
    // Quotes the word at fault: "on off" complains about "off", the one too many, and "maybe"
    // about itself.
    return UsageError(inv, "autoupdate", NotItsWord(inv.args.size() > 1 ? inv.args[1] : inv.args[0]));
  }
  if (platform::OsName() != "windows") return OnlyOnWindows(inv.err, "autoupdate");
  if (inv.args.size() == 1) {
    // The folder may not exist before the first host runs, so it is made before the switch is
    // stored in it; if that fails, the switch isn't tried and the same error is printed.
    auto s = MakeDataFolder(inv.flags.dir);
    if (s) s = update::SetEnabled(inv.flags.dir, inv.args[0] == "on");
    if (!s) {
      inv.err << s.error().message() << "\n";
      return kExitFailed;
    }
  }
  // The state is read back from the folder, so showing and setting end in the same sentence and a
  // set reports what was stored.
  inv.out << "Automatic updates are "
          << (update::Enabled(inv.flags.dir)
                  ? "on: Quillmere checks for updates a minute after it starts and every 6 hours, and installs them"
                  : "off: run quillmere-host update to update")
          << ".\n";
  return kExitOk;
}

}  // namespace quillmere::cmd

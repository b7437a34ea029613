// `counts`, and the install counts a host opens at start.

#include "cmd/quillmere-host/counts.h"

#include <cstdlib>
#include <ostream>

#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/version.h"
#include "core/base/log.h"

namespace quillmere::cmd {

namespace {

// An unset variable and an empty one both come back as an empty string.
std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

bool ReleaseBuild() {
  char* end = nullptr;
  const long long n = std::strtoll(kBuild, &end, 10);
  // The whole text must be a number of at least 1: "12" passes, while "0", "12x" and text without
  // digits don't.
  return end != kBuild && *end == '\0' && n >= 1;
}

base::Time Now() { return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()); }

}  // namespace

bool TestCopy(bool own_dir, const std::filesystem::path& dir) {
  // A folder of the caller's own choosing settles it, without looking at where the program or the
  // folder lies.
  if (own_dir) return true;
  const auto places = setupcounts::TestPlaces();
  const std::vector<std::filesystem::path> paths = {setupcounts::ProgramPath(), dir};
  return setupcounts::InTestPlace(places, paths);
}

// An empty edition means that nothing is counted; the environment's switch is asked first and
// overrides the build and the place.
std::string CountsEdition(bool test_copy) {
  if (setupcounts::EnvOff(Env)) return {};
  return setupcounts::Edition(ReleaseBuild() && !test_copy, platform::OsName(), Env);
}

std::shared_ptr<setupcounts::Counts> OpenCounts(const std::filesystem::path& dir,
                                                const std::shared_ptr<relayaddr::List>& relay, bool no_counts,
                                                bool test_copy) {
  const std::string edition = CountsEdition(test_copy);
  if (no_counts || edition.empty()) return nullptr;
  setupcounts::Options o;
  o.dir = dir;
  o.edition = edition;
  o.version = kVersion;
  o.system = platform::OsName();
  // Without a relay list of the host's own, the built-in one is used.
  o.relay = relay ? relay : relayaddr::Builtin();
  auto counts = setupcounts::Counts::Open(std::move(o));
  if (!counts) {
    base::Logf("setup counts: %v", counts.error());
    return nullptr;
  }
  return *counts;
}

// Takes the null that OpenCounts returns when counting is off or failed to open, and then does
// nothing.
void CountStart(setupcounts::Counts* counts, const std::string& os_version, store::Store& store,
                base::Time pairing_mtime, const std::string& from, const base::Context& stop) {
  if (counts == nullptr) return;
  counts->SetSystemVersion(os_version);
  counts->KeepFrom(setupcounts::ParseFrom(from));
  // The file time was taken before the store was opened, and a default Time stands for a store
  // that never paired.
  counts->FirstOpen(setupcounts::Kind(pairing_mtime, store.FirstPairedAt() != base::Time{}, Now()));
  const auto devices = store.Devices();
  // An empty kind marks a phone. This runs at every start with one paired, so counting it once is
  // left to the counts object.
  if (std::any_of(devices.begin(), devices.end(), [](const store::Device& d) { return d.kind.empty(); })) {
    counts->PhonePaired();
  }
  // Looks every 3 seconds until stop, and needs both an open pairing window and a code. The store
  // is held by reference and must outlive the watch.
  counts->WatchPairing([&store] { return store.PairingOpen().open && !store.Code().empty(); },
                       std::chrono::seconds(3), stop);
}

int CountsCommand(const Invocation& inv) {
  const std::filesystem::path dir = inv.flags.dir;
  if (inv.args.size() > 1 ||
      (inv.args.size() == 1 && inv.args[0] != "on" && inv.args[0] != "off" && inv.args[0] != "status")) {
    // Of too many words the second is named: "on off" complains about "off".
    return UsageError(inv, "counts", NotItsWord(inv.args.size() > 1 ? inv.args[1] : inv.args[0]));
  }
  if (inv.args.size() == 1 && inv.args[0] != "status") {
    // Only "off" makes the data folder first; "on" goes straight to SetOff. Both then fall through
    // to the report below, which shows the state after the change.
    if (base::Status s = inv.args[0] == "off" ? MakeDataFolder(dir) : base::Ok(); !s) {
      inv.err << s.error().message() << "\n";
      return kExitFailed;
    }
    if (base::Status s = setupcounts::SetOff(dir, inv.args[0] == "off"); !s) {
      inv.err << s.error().message() << "\n";
      return kExitFailed;
    }
  }
  const std::string edition = CountsEdition(TestCopy(OwnDir(inv.flags), dir));
  // A refusal outranks the on and off setting, so even after "on" this is the answer, and no
  // install id is printed.
  if (setupcounts::Refused(dir)) {
    inv.out << "Anonymous setup counts are never sent from this computer: the relay placed it in the EEA, the UK or "
               "Switzerland,\nwhere they need a yes first, so it deleted its install id and what waited.\n";
    return kExitOk;
  }
  const bool off = setupcounts::Off(dir);
  if (off) {
    inv.out << "Anonymous setup counts are off: nothing is sent. Turn them on with: quillmere-host counts on\n";
  } else if (!edition.empty()) {
    inv.out << "Anonymous setup counts are on: opened for the first time, a pairing code shown, the first phone paired "
               "and the\nfirst link, each sent once with the app's version and the system's, nothing else. Turn them "
               "off with: quillmere-host counts off\n";
  } else {
    inv.out << "Anonymous setup counts are on, but this copy sends none (a development build, a test's folder or "
               "program, or QUILLMERE_NO_COUNTS).\n";
  }
  if (auto l = setupcounts::Load(dir)) {
    inv.out << base::Sprintf("This computer's install id (to ask for its counts to be deleted): %s\n", l->install_id);
    // The waiting number is left out while counts are off, though the install id is still shown so
    // its deletion can be asked for.
    if (!l->pending.empty() && !off) inv.out << base::Sprintf("Waiting to be sent: %d.\n", l->pending.size());
  }
  return kExitOk;
}

}  // namespace quillmere::cmd

/*
 * Keeps one constant row of steps per process role and derives from it what a process does.
 * StepsOf picks the row, AsRun narrows a copy of it to what the process found at start-up, and
 * Runs and RoleLine put a row into words for the log. StoreFolder needs only the row's folder
 * name. Nothing here starts a step or changes a row.
 */
#include "cmd/quillmere-host/roles.h"

#include "core/base/format.h"

namespace quillmere::cmd {

namespace {

// The tray application of a per-user install is the plain role with its window.
constexpr RoleSteps kPlain{.name = "plain host",
                           .prepares = true,
                           .stop = StopBy::kSignal,
                           .relay = RelayFrom::kFlagsAndSettings,
                           .announces = true,
                           .counts = true,
                           .setup = true,
                           .first_pairing = true,
                           .features = true,
                           .continues = true,
                           .links = true,
                           .updates = NewBuild::kRestarts,
                           .tray = true,
                           .keeps_awake = true,
                           .store_folder = ""};

// It holds the screen, the input and the links as the system; the worker runs the features.
constexpr RoleSteps kSessionHost{.name = "session host",
                                 .stop = StopBy::kParent,
                                 .relay = RelayFrom::kFlags,
                                 .announces = true,
                                 .counts = true,
                                 .links = true,
                                 .updates = NewBuild::kEndsForIt,
                                 .keeps_awake = true,
                                 .keeps_worker = true,
                                 .store_folder = ""};

// The features that need the user's desktop, for the links the session host lends it.
constexpr RoleSteps kWorker{
    .name = "worker", .stop = StopBy::kParent, .features = true, .works = true, .store_folder = "worker"};

}  // namespace

// The reference is to a constant that lives as long as the program, so callers may keep it.
const RoleSteps& StepsOf(ProcessRole::Kind kind) {
  switch (kind) {
    case ProcessRole::Kind::kSessionHost:
      return kSessionHost;
    case ProcessRole::Kind::kWorker:
      return kWorker;
    // Named instead of a default, so a compiler that checks enum switches can point out a new kind
    // without a case.
    case ProcessRole::Kind::kPlain:
      break;
  }
  return kPlain;
}

// Only takes steps away: whatever is found, the worker's row gains no tray or relay. Without the
// face, the session host loses updates and keep-awake but keeps its links.
RoleSteps AsRun(const RoleSteps& row, const Found& found) {
  RoleSteps s = row;
  if (!found.relay) s.relay = RelayFrom::kNone;
  s.counts = s.counts && found.counts;
  if (!found.face) s.updates = NewBuild::kNone;
  s.keeps_awake = s.keeps_awake && found.face;
  s.tray = s.tray && found.face && found.tray;
  return s;
}

// The order of the calls is the order of the words; the worker's row gives "features, assistant
// tools, worker pipe".
std::string Runs(const RoleSteps& s) {
  std::string out;
  auto add = [&out](bool on, std::string_view word) {
    if (!on) return;
    if (!out.empty()) out += ", ";
    out += word;
  };
  add(s.relay != RelayFrom::kNone, "relay");
  add(s.announces, "pairing code");
  add(s.counts, "counts");
  add(s.setup, "setup codes");
  add(s.first_pairing, "first pairing");
  add(s.features, "features");
  add(s.features, "assistant tools");
  add(s.continues, "continues");
  add(s.links, "link port");
  add(s.updates != NewBuild::kNone, "updates");
  add(s.tray, "tray");
  add(s.keeps_awake, "keep-awake");
  add(s.keeps_worker, "worker keeper");
  add(s.works, "worker pipe");
  return out;
}

std::string RoleLine(const RoleSteps& s) { return base::Sprintf("host: runs as the %s: %s", s.name, Runs(s)); }

std::filesystem::path StoreFolder(const std::filesystem::path& data, const RoleSteps& s) {
  // Joining an empty name would leave a trailing separator on the path, so the data folder is
  // returned as it came.
  return s.store_folder.empty() ? data : data / s.store_folder;
}

}  // namespace quillmere::cmd

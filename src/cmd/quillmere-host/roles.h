#pragma once
// What each process role of the program starts: a plain host (the tray
// application, or `run` from a terminal), the Windows service's per-session
// host, and the signed-in user's worker. The start-up builds each role from
// its row here, so what a role runs is decided in this table alone, and the
// process says its row in its log as it starts.

#include <filesystem>
#include <string>
#include <string_view>

#include "cmd/quillmere-host/service_command.h"

namespace quillmere::cmd {

// Where a role's relay list comes from.
enum class RelayFrom {
  kFlagsAndSettings,  // the -relay flag, turned off by settings.json's "anywhere"
  kFlags,             // the -relay flag alone
  kNone,
};

// What ends a role's process.
enum class StopBy {
  kSignal,  // an interrupt or terminate signal, or the tray's Quit
  kParent,  // the process that started it: its stop event, or its end
};

// How a role starts again on a new build that an update placed over its program.
enum class NewBuild {
  kNone,        // it runs no automatic updates
  kRestarts,    // it starts the new build itself and ends
  kEndsForIt,   // it ends with kNewBuild, for the service to start the new build
};

struct RoleSteps {
  std::string_view name;
  // host.log when nobody reads standard error, the wait for the copy that
  // restarted this one, one running copy per data folder.
  bool prepares = false;
  StopBy stop = StopBy::kSignal;
  RelayFrom relay = RelayFrom::kNone;
  bool announces = false;      // a pairing code on offer, and running.json for the other commands
  bool counts = false;         // the install counts
  bool setup = false;          // the setup-code host
  bool first_pairing = false;  // a console with nothing paired yet is shown the pairing code
  bool features = false;       // the desktop parts, the features and the assistant tools
  bool continues = false;      // the continue service among the features
  bool links = false;          // the link port, mDNS, direct paths and the relay client
  NewBuild updates = NewBuild::kNone;  // the automatic-update task, once the link port listens
  bool tray = false;           // the tray icon and window, where the platform has them
  bool keeps_awake = false;    // the face's keep-awake loop, where the platform has it
  bool keeps_worker = false;   // starts and serves the user's worker, and leaves its notes in mailboxes
  bool works = false;          // serves the session host's links over the worker pipe
  // The pairing store's folder inside the data folder; empty: the data folder itself.
  std::string_view store_folder;
};

// The row of a role; this process's is StepsOf(Role().kind), once the service command has set it.
const RoleSteps& StepsOf(ProcessRole::Kind kind);

// What a process found it has as it starts, beside its row.
struct Found {
  bool relay = false;   // a relay list (-relay "" and settings.json's "anywhere" turn it off)
  bool counts = false;  // install counts (none in a development build, a copy under test, with a review code)
  bool face = false;    // the Windows app face, which runs the tray, its keep-awake loop and the updates
  bool tray = false;    // and shows the tray (-no-window hides it)
};
// The row as this process runs it: each step the row names, less those it found it can't have.
RoleSteps AsRun(const RoleSteps& row, const Found& found);

// The words of what the row runs, in the table's order ("features, assistant tools, link port, ...").
std::string Runs(const RoleSteps& steps);
// "host: runs as the <name>: <Runs>": the line the start-up logs first, of the row as run.
std::string RoleLine(const RoleSteps& steps);

// Where the role keeps its pairing store.
std::filesystem::path StoreFolder(const std::filesystem::path& data, const RoleSteps& steps);

}  // namespace quillmere::cmd

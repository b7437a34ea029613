#pragma once
// The commands that open the pairing store first.

#include <string>

#include "cmd/quillmere-host/entry.h"
#include "screen/screen.h"
#include "sound/sound.h"
#include "store/store.h"

namespace quillmere::cmd {

// What `run` is given besides the global flags.
struct RunArgs {
  base::Time pairing_mtime{};  // of "pairing.json" before the store was opened; zero when it was missing
};

// The host: runs until an interrupt or terminate signal; the exit status.
int Run(const Invocation& inv, store::Store& store, const RunArgs& args);
// `run` where a host already runs: says so, and changes nothing in the data folder.
int ShowRunning(const Invocation& inv);
// Opens the running host's pairing window and shows the code, the link and its QR code.
int Pair(const Invocation& inv, store::Store& store);

// The platform's side of `run`.
namespace platform {
// Called first thing: on Linux, standard descriptors left closed are held by
// /dev/null; on Windows, libraries load from the system folder only.
void PrepareProcess();
// The system's word and version for what the host sends and stores.
std::string OsName();
std::string OsVersion();
// Keeps a click in the console window from pausing the program (Windows).
void KeepConsoleRunning();
// Blocks the stop signals in this thread (and the threads it starts) so that
// WaitForStop can take them; call before any thread is started.
void PrepareSignals();
// Waits for an interrupt or terminate signal.
void WaitForStop();
// The screen of this computer for the host.
base::Result<std::shared_ptr<screen::Screen>> StartScreen(int w, int h, int hz);
// What records this computer's sound, or nothing when it cannot be heard (after StartScreen).
sound::Recorder SoundRecorder();
// Whether standard error reaches a file, a pipe or a console (else the log goes to host.log).
bool StderrIsSeen();
// Whether standard output is a terminal a person reads.
bool HasConsole();
}  // namespace platform

}  // namespace quillmere::cmd

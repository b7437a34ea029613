#pragma once
// The commands that open the pairing store first.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quillmere-host/entry.h"
#include "cmd/quillmere-host/global_flags.h"
#include "features/apps/service.h"
#include "features/sound/sound.h"
#include "host/clip.h"
#include "host/screen/screen.h"
#include "host/setuphost/setup_host.h"
#include "net/store/store.h"
#include "platform/windows/winface/app.h"
#include "platform/windows/winface/face.h"

namespace quillmere::host {
class Host;
}  // namespace quillmere::host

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
// The setup command's usage after "usage: quillmere-host ": it says what the command does.
inline constexpr const char* kSetupUsage =
    "setup [--yes] [CODE]   links this PC to the phone showing CODE (Add a computer on the phone); without CODE it "
    "takes QUILLMERE_SETUP, else asks for it";
// Hands a phone's setup code to the running host and reports what became of it.
int Setup(const Invocation& inv, store::Store& store);
// `send FILE…`: hands the files to the running host and follows them until the phone has them.
int Send(const Invocation& inv);

// The waits of setup's hand-off, every one a setting so tests run on short ones.
struct SetupWaits {
  base::Duration poll = std::chrono::milliseconds(300);
  base::Duration starting = std::chrono::seconds(2);     // then "Waiting for Quillmere to start…"
  base::Duration no_host = std::chrono::seconds(90);     // no setup-ready ever seen
  base::Duration untaken = std::chrono::seconds(10);     // setup-ready seen, the request not taken
  base::Duration unanswered = std::chrono::seconds(60);  // the request taken, nothing recorded
  base::Duration after_until = std::chrono::seconds(30);
  base::Duration after_paired = std::chrono::seconds(15);
  // The pause between two looks at the folder: a test answers as the host here, so its answers come in step with
  // the looks however loaded the machine is.
  std::function<void(base::Duration)> pause = [](base::Duration d) { std::this_thread::sleep_for(d); };
};
// Writes setup-request for the normalised code and follows the host's
// record of it; 0 once linked, else 1.
int WaitForSetup(const std::filesystem::path& dir, const std::string& code, std::ostream& out, const SetupWaits& waits);

// The platform's side of `run`.
namespace platform {
// Called first thing: on Linux, standard descriptors left closed are held by
// /dev/null; on Windows, libraries load from the system folder only.
void PrepareProcess();
// The words after the program's name as UTF-8 text. On Windows they are read
// from the wide command line: the C runtime's argv holds them in the ANSI code
// page, where a folder such as C:\Users\山田太郎 has no spelling.
std::vector<std::string> Arguments(int argc, char** argv);
// The system's word and version for what the host sends and stores.
std::string OsName();
std::string OsVersion();
// The screen's request for Ctrl+Alt+Delete (Windows; the per-session host of the service sets it).
void UseAttentionHook(std::function<bool()> hook);
// Keeps a click in the console window from pausing the program (Windows).
void KeepConsoleRunning();
// Blocks the stop signals in this thread (and the threads it starts) so that
// WaitForStop can take them; call before any thread is started.
void PrepareSignals();
// Waits for an interrupt, terminate or hang-up signal.
void WaitForStop();
// The screen of this computer for the host.
base::Result<std::shared_ptr<host::screen::Screen>> StartScreen(int w, int h, int hz);
// Ends what StartScreen started, on every way out (a failed start too); safe to call again.
void StopPlatform();
// The desktop's parts the host's features use (its clipboard, a link opener).
host::Parts DesktopParts();
// The desktop's shell for the app service, or nothing where there is none (after StartScreen).
std::shared_ptr<apps::Shell> AppShell();
// What records this computer's sound, or nothing when it cannot be heard (after StartScreen).
sound::Recorder SoundRecorder();
// How long the user has been idle, and whether the screen is locked, each with whether it could be told.
std::pair<std::chrono::milliseconds, bool> UserIdle();
std::pair<bool, bool> ScreenLocked();
// Whether standard error reaches a file, a pipe or a console (else the log goes to host.log).
bool StderrIsSeen();
// Whether standard output is a terminal a person reads.
bool HasConsole();
// Whether standard input is a character device a person types on.
bool StdinIsTerminal();
// Asks the stop that WaitForStop waits for (the tray's Quit, a restart).
void RequestStop();
// `picture-test [seconds] [h264]`: what this computer offers for showing its screen (Windows).
int PictureTest(const Invocation& inv);
// The size of the display the screen shows, each side rounded down to an even
// number, where it can be read without a host's desktop session.
std::optional<std::pair<int, int>> DisplaySize();
}  // namespace platform

}  // namespace quillmere::cmd

#pragma once
// The Linux desktop: a headless GNOME session of the host's own (a private
// session bus, PipeWire with WirePlumber, and GNOME Shell with the program's
// own extension on Wayland with one virtual monitor of the screen's size and
// rate; bare mutter where GNOME Shell is not installed) in a private runtime
// folder,
// and what every Linux desktop service needs of it: its bus, the environment
// of apps started in it, helper programs kept running, opening files and
// links the way the desktop does, the shell's overview and the keyboard data.
//
// Linux only; the Windows build carries the header and never makes one.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "platform/linux/desktop/keep.h"
#include "platform/linux/desktop/keymap.h"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace quillmere::desktop {

class BusLoop;

struct Config {
  int w = 1920, h = 1080, hz = 60;
  // Virtual monitors of w × h each, laid out by the compositor; the host's own session has one.
  int monitors = 1;
  // Where the session's private runtime folder is made; empty: the temporary folder.
  std::filesystem::path parent{};
  // Entries added to the session's environment (tests keep settings in memory).
  std::vector<std::string> env{};
  // The programs, found on PATH.
  // GNOME Shell runs when `shell` is found, else mutter alone (no apps or windows for the phones).
  std::string dbus = "dbus-daemon", pipewire = "pipewire", wireplumber = "wireplumber", shell = "gnome-shell",
              mutter = "mutter", gio = "gio";
  base::Duration ready = std::chrono::seconds(15);  // how long the session may take to come up
  // How long the shell may take to start its extension once the session is up.
  base::Duration extension_ready = std::chrono::seconds(20);
  // From SIGTERM to SIGKILL at the stop, for the session's programs all
  // together: they end within moments, and a compositor that hangs (or is
  // stopped) must not hold up the host's stop, which takes a second at most.
  base::Duration grace = std::chrono::milliseconds(400);
  // How long a call to the session's compositor or shell, or its display's
  // answer, may take; the desktop doesn't answer otherwise.
  base::Duration call_limit = std::chrono::seconds(5);
  base::Duration gio_limit = std::chrono::seconds(15);
  KeepTimes keep{};
};

class Desktop {
 public:
  // Starts the session; a missing program or a session that does not come up
  // is an error that names it. First removes the runtime folders that hosts
  // of this user left behind when they were killed.
  static base::Result<std::shared_ptr<Desktop>> Start(const Config& config);

  // Removes the runtime folders in parent that hosts of this user made and
  // that are no longer running, as each folder's own record of its host tells
  // (a folder without one is left alone); how many were removed.
  static int RemoveLeftFolders(const std::filesystem::path& parent);
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  ~Desktop();

  // Ends the kept helpers and the session, newest first, each before the
  // next is told (the compositor before PipeWire, the buses last); what has
  // not ended at its SIGTERM within the grace is killed. Later calls do nothing.
  void Stop();
  // Runs f at the stop, once StopSignal is closed and before any program of
  // the session is ended: for what must let go of the session while it still
  // answers. Newest first; one added after the stop is dropped.
  void OnStop(std::function<void()> f);

  // The session's environment ("NAME=value").
  const std::vector<std::string>& Env() const { return env_; }
  int Width() const { return w_; }
  int Height() const { return h_; }
  int Hz() const { return hz_; }
  // The virtual monitor runs at twice the screen's rate (at most 240 Hz):
  // the screen cast drops a picture that comes sooner than one interval of
  // its rate after the last, so at the screen's own rate the frame clock's
  // jitter lost a third of them. The cast then asks for at most 1.5 times the
  // screen's rate (see linuxscreen), and gets one picture per frame of the
  // screen's rate from apps that repaint at the frame clock.
  int MonitorHz() const { return std::min(2 * hz_, 240); }
  const std::filesystem::path& RuntimeDir() const { return dir_; }
  // Whether GNOME Shell runs the session (else mutter alone).
  bool HasShell() const { return shell_; }
  const std::string& BusAddress() const { return bus_; }
  // Closed when the desktop stops.
  const base::Context& StopSignal() const { return stop_; }

  // The shared connection to the session bus, made on first use.
  base::Result<std::shared_ptr<sdbus::IConnection>> Bus();
  // A new private connection on every call.
  base::Result<std::unique_ptr<sdbus::IConnection>> Connect() const;

  // Keeps the helper program running for the desktop's life; returns at once.
  void Keep(const std::string& name, const std::vector<std::string>& args);
  // The pids of the helpers started so far, in start order.
  std::vector<int> Started() const;

  std::vector<std::string> AppEnv() const;
  base::Status ShareAppEnv();
  // Opens a file, folder or link with the desktop's default handler (gio open).
  base::Status Open(const std::string& target) const;
  // Opens a link when some program handles its scheme.
  base::Status OpenLink(const std::string& link) const;
  // Shows (true), hides (false) or toggles (nothing) the shell's overview.
  base::Status SetOverview(std::optional<bool> show);

  // Presses key code 0 on a remote-desktop session so its virtual keyboard
  // exists; the time from which keys reach apps, or the zero time on failure.
  static base::Clock::time_point PrimeKeyboard(sdbus::IProxy& session);
  static void WaitDevices(base::Clock::time_point t);

  // The session's keymap (the layouts of its input sources), or nothing when unknown.
  std::shared_ptr<const Keymap> KeymapNow() const;
  // The keymap's layout group that keys type in now.
  size_t LayoutNow() const { return layout_.load(); }
  void SetKeymap(std::shared_ptr<const Keymap> km);
  // Reads the keymap the compositor gives its apps' keyboards, as text; the
  // seat has a keyboard once a remote-desktop session pressed a key.
  base::Result<std::string> ReadSessionKeymap() const;
  // Reads the session's keymap when it is not known yet (the seat must have a
  // keyboard) and, once one was read, follows the shell's layout switches and
  // keymap changes from then on; without the shell it stays as first read.
  base::Status KnowKeyboard();

  struct Proc;

 private:
  explicit Desktop(const Config& config);
  base::Status Begin();
  // The shell's private data folder with the extension and its session mode.
  base::Status InstallExtension(const std::filesystem::path& share) const;
  void KeepWith(const std::string& name, const std::vector<std::string>& args, std::vector<std::string> env);
  // "gio" with the arguments: its output and error together, trimmed.
  base::Result<std::string> Gio(const std::vector<std::string>& args) const;
  base::Status ReloadKeymap();
  // Listens to the extension's keyboard signal on a connection of its own.
  void FollowKeyboard();

  const Config cfg_;
  int w_, h_, hz_;
  std::vector<std::string> env_;
  std::filesystem::path dir_;
  std::string bus_;
  bool shell_ = false;
  base::Context stop_ = base::Context::Background().Child();

  mutable std::mutex mu_;  // over procs_, conn_, keepers_, on_stop_
  std::vector<std::function<void()>> on_stop_;
  std::vector<std::shared_ptr<Proc>> procs_;
  std::shared_ptr<sdbus::IConnection> conn_;
  std::vector<std::thread> keepers_;
  std::vector<std::shared_ptr<Proc>> session_;  // the bus daemons: ended last, in reverse
  std::shared_ptr<const Keymap> keymap_;
  std::atomic<size_t> layout_{0};
  std::once_flag follow_once_;
  // The keyboard follower: its connection, the extension's proxy and the loop over them (under mu_).
  std::unique_ptr<sdbus::IConnection> kbd_conn_;
  std::unique_ptr<sdbus::IProxy> kbd_proxy_;
  std::unique_ptr<BusLoop> kbd_loop_;
  std::once_flag stopped_;
};

}  // namespace quillmere::desktop

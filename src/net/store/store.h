#pragma once
// The pairing store of one data folder: the host's identity on the link, the
// phones it trusts, and the pairing state it shares with the one-shot commands.
//
// Every process working with a data folder (the running host, the pair and
// setup commands) opens its own Store on it. Changes to "pairing.json" are
// made under a lock file shared by those processes: each change is applied to
// the file as it is on disk at that moment, so no process overwrites what
// another saved in between. The pairing window is shared through the
// modification time of "pairing-open", the code on offer through
// "pairing-code", an armed setup code through "setup-armed.json", and the
// running host announces itself in "running.json".

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/format.h"
#include "net/store/code_alphabet.h"
#include "net/store/file_lock.h"
#include "net/store/pairing_file.h"

namespace quillmere::store {

// "running.json": how the running host can be reached.
struct Running {
  bool relay = false;
  int port = 0;
  bool relay_only = false;
  bool kept_code = false;
  std::string name;
  bool nearby = true;  // phones nearby find it by its announcement
  int mcp_port = 0;    // where AI assistants reach it over HTTP; 0: not over HTTP

  bool operator==(const Running&) const = default;
};

// Another process holds the folder's running lock: a host runs there.
const base::Error& ErrHeldElsewhere();

// A pairing attempt refused for now; left is the time still to wait.
struct WaitError : base::ErrorDetail {
  explicit WaitError(base::Duration left) : left(left) {}
  base::Duration left;
};

// The wait after a source's n-th miss in a row: 2, 4, 8, 16, 32 s, then 60 s.
base::Duration Backoff(int n);

struct PairingWindow {
  bool open = false;  // before its end and fewer than 5 misses
  base::Time end{};   // zero when no window exists
};

struct ArmedSetup {
  std::string code;  // empty when none
  base::Time until{};
};

inline constexpr int kMaxMisses = 5;
inline constexpr base::Duration kDefaultWindow = std::chrono::seconds(900);
inline constexpr base::Duration kLongestWindow = std::chrono::seconds(86400);
inline constexpr base::Duration kDefaultSetup = std::chrono::seconds(900);
inline constexpr base::Duration kLongestSetup = std::chrono::seconds(1800);

class Store {
 public:
  using Clock = std::function<base::Time()>;

  // Opens the store of a data folder, making the folder private and
  // "pairing.json" with a fresh identity when it is missing. A file that exists
  // but cannot be read or is not a valid store fails the opening and is left
  // as it is. now is the clock of the pairing rules (the system clock when empty).
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir, Clock now = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Fixed at Open; no lock.
  const std::array<uint8_t, 16>& HostID() const { return host_id_; }
  const std::string& HostIDHex() const { return host_id_hex_; }
  const std::string& RelaySecret() const { return relay_secret_; }
  // The relay room: lower-case hex SHA-256 of the relay secret's 32 bytes.
  const std::string& Room() const { return room_; }
  std::filesystem::path CodePath() const { return dir_ / "pairing-code"; }
  std::filesystem::path Path() const { return dir_ / "pairing.json"; }

  // Devices.
  std::optional<store::Device> Device(std::span<const uint8_t> id) const;
  // Pairs a device with a fresh key; fails when the key did not reach the
  // disk, and then nothing changes.
  base::Result<store::Device> AddDevice(std::span<const uint8_t> id, std::string_view name);
  // A device introduced itself (id as hex text).
  void Touch(std::string_view id, std::string_view name, std::string_view kind);
  bool Forget(std::string_view id);
  std::vector<store::Device> Devices() const;
  base::Time FirstPairedAt() const;

  // The folder's running host: the process that holds its running lock, for
  // as long as its store lives. ClaimRunning takes the lock, or fails with
  // ErrHeldElsewhere() when another process holds it; SetRunning claims it
  // first and writes the announcement only for the holder. Running reports
  // the announcement only while the process that wrote it still runs.
  base::Status ClaimRunning();
  base::Status SetRunning(const store::Running& running);
  std::optional<store::Running> Running() const;
  // Running for a data folder without opening its store (which writes it), so
  // that a process that finds a host running leaves the store as it is.
  static std::optional<store::Running> RunningIn(const std::filesystem::path& dir);
  // Whether another process holds the folder's running lock: a host runs
  // there, whatever "running.json" says (missing, damaged or old).
  static bool HeldIn(const std::filesystem::path& dir);
  // Whether a host serves the data folder now, for a command that hands it
  // work through a file or asks about it: the holder of the running lock, or
  // a service's worker, which holds none but answers on the folder's call
  // socket within proc::local::AnswerWait(). The failure is said for people:
  // none runs, or one took the question and said nothing.
  static base::Status HostServes(const std::filesystem::path& dir);
  // Whether that host answers now, for a command whose request only a live
  // host takes: it says a line on the call socket within AnswerWait(). Only a
  // holder of the running lock with no call socket to ask (a system without
  // local sockets) is taken at the lock's word.
  static base::Status HostAnswers(const std::filesystem::path& dir);
  // The clean end of the running host: what only a running host means
  // ("running.json", "pairing-code") leaves the folder and the mark is let
  // go. Nothing happens in a process that never announced itself.
  void StopRunning();

  // Review code: one code kept for good, in mode 2 only.
  base::Status KeepCode(std::string_view code);
  bool Kept() const;
  // Puts a fresh code on offer and shows it in "pairing-code". A code that
  // cannot be shown is not on offer: the file is taken away rather than left
  // stale, and attempts are refused, uncounted, until a code is shown (a kept
  // code is known without it).
  void Offer();
  // The code as "pairing-code" shows it, without the line end; nothing when
  // none is shown (the running host could not write one).
  base::Result<std::optional<std::string>> ShownCode() const;

  // Pairing window and attempts.
  base::Status OpenPairing(base::Duration d);
  PairingWindow PairingOpen();
  std::string Code() const;
  void SetFromHere(std::function<bool(std::string_view source)> from_here);
  // The code the attempt must prove, or the refusal.
  base::Result<std::string> BeginPairing(std::string_view source, bool mode2);
  // The misses of this opening of the window.
  int EndPairing(std::string_view source, bool ok);
  // The attempt ended with no verdict (the host dropped the link before its
  // proof came): no miss is counted against anyone.
  void DropPairing();

  // Armed setup codes.
  base::Result<base::Time> ArmSetup(std::string_view code);
  base::Result<base::Time> ArmSetupUntil(std::string_view code, base::Time end);
  // The new end, or nothing when the code is not armed (or already taken).
  std::optional<base::Time> ExtendSetup(std::string_view code, base::Time end);
  bool DisarmSetup(std::string_view code);
  ArmedSetup SetupArmed();
  std::optional<ArmedSetup> KeptSetup();

 private:
  // A change to "pairing.json"; true when it changed anything.
  using Change = std::function<bool(internal::PairingFile&)>;

  struct Missed {
    int n = 0;
    base::Time last{};
  };

  struct Window {
    bool open = false;
    bool exhausted = false;
    base::Time end{};
  };

  Store(std::filesystem::path dir, Clock now);

  // Applies the changes not yet saved and then change to "pairing.json" as it
  // is on disk now, under the lock shared with other processes, and writes it.
  // When keep is set and the save fails, change stays in memory and is written
  // by the next successful save; otherwise a failure changes nothing.
  struct Commit {
    bool changed = false;  // what change answered
    base::Status saved;
  };
  Commit CommitLocked(const Change& change, bool keep, bool write_unchanged);
  void NormaliseLocked(internal::PairingFile& f) const;

  // Writes "pairing-open" for d at the time now and makes sure the opening is
  // not taken for the one before (seen, or the file's earlier time) even
  // within one tick of the clock; the opening time as the file system keeps it.
  static base::Result<base::Time> OpenWindow(const std::filesystem::path& dir, base::Duration d,
                                             base::Time now, base::Time seen);

  Window PairingLocked();
  void FreshOpeningLocked(base::Time opened);
  void NewCodeLocked();
  base::Result<base::Time> ArmSetupLocked(std::string_view code, base::Time end);
  void EndSetupLocked(bool fresh);
  void ExpireSetupLocked();
  base::Status WriteSetupLocked();
  std::filesystem::path SetupPath() const { return dir_ / "setup-armed.json"; }
  std::filesystem::path OpenPath() const { return dir_ / "pairing-open"; }

  const std::filesystem::path dir_;
  const Clock now_;
  std::array<uint8_t, 16> host_id_{};
  std::string host_id_hex_;
  std::string relay_secret_;
  std::string room_;

  // Publishes f_ for the readers (under mu_).
  void PublishLocked();
  std::shared_ptr<const internal::PairingFile> Published() const;

  // mu_ is held through a save's disk work; the devices are read from the
  // last published state instead, so a handshake never waits behind a save.
  mutable std::mutex mu_;
  internal::PairingFile f_;
  mutable std::mutex published_mu_;
  std::shared_ptr<const internal::PairingFile> published_;
  std::vector<Change> unsaved_;
  std::string code_;
  bool code_unshown_ = false;  // writing code_ to "pairing-code" failed
  std::string kept_;
  std::string setup_;
  base::Time setup_until_{};
  base::Time setup_opened_{};
  bool setup_taken_ = false;
  int misses_ = 0;
  base::Time opened_seen_{};
  bool in_flight_ = false;
  std::map<std::string, Missed, std::less<>> sources_;
  base::Time quiet_until_{};
  std::function<bool(std::string_view)> from_here_;

  // Held for the life of the store once this process announced itself.
  mutable std::mutex running_mu_;
  internal::FileLock running_lock_;
};

}  // namespace quillmere::store

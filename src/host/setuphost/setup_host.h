#pragma once
// The running host's side of setup codes: a phone shows a code, the person
// hands it to this computer (the setup command, a -setup start, the tray),
// and the host arms it in the pairing store for the phone's one attempt,
// tells the relay where this computer can be found, and follows the code
// through its states into setup-state.json.
//
// One lock guards the current status and its generation; store calls are
// made while holding it (so the order is always this lock, then the
// store's), relay calls never are. Work that runs outside the lock captures
// the generation and applies its result only while it is still current.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/event.h"
#include "core/base/loop.h"
#include "core/base/tasks.h"
#include "host/setuphost/handoff.h"
#include "net/relayaddr/relayaddr.h"
#include "net/setupcode/client.h"
#include "net/store/store.h"

namespace quillmere::host::setuphost {

using namespace std::chrono_literals;

// Reads a development-only switch; answers "" for every name in a release build.
using Lookup = std::function<std::string(const std::string& name)>;
// A release build (a build number that reads as a non-zero whole number)
// finds nothing; any other looks in the process environment.
Lookup DevelopmentEnv(std::string_view build);
// QM_SETUP_LOCAL is "1": this computer itself may try an armed code.
bool SetupFromHere(const Lookup& lookup);
// The relay list setup codes go through: QM_SETUP_RELAY's bases when given,
// else the host's list, else (relay off) the built-in one.
std::shared_ptr<relayaddr::List> SetupRelay(const std::shared_ptr<relayaddr::List>& host_relay, const Lookup& lookup);
// The text every request gets when this host takes no setup codes; empty when it takes them.
std::string SetupRefusal(bool review_code, bool relay_only);
// The argument list without -setup / -from and their values, so that a
// restarted program does not take the same code or install source again.
std::vector<std::string> WithoutOnceFlags(std::span<const std::string> args);
// Opens pairing with the store's default window unless it is open already.
base::Status OwnCodeUp(store::Store& st);

// The user's words for the notes of unsuccessful outcomes.
struct Words {
  std::string setup_failed, setup_unsent, setup_expired, setup_gone;
};
// The tray's note for an outcome at most 15 minutes old, while no device is linked.
std::string SetupNote(const Words& words, base::Time now, bool linked, const SetupStatus& status);

class SetupHost {
 public:
  struct Timing {
    base::Duration tick = 500ms;          // setup-request is looked for this often
    base::Duration relay_check = 250ms;   // the relay socket's state, while waiting for it
    base::Duration relay_wait = 15s;      // a claim waits at most this long for the relay socket
    base::Duration name_check = 200ms;    // the new device's entry, while waiting for its name
    base::Duration name_wait = 10s;
    base::Duration notice_after = 1s;     // after an armed end
    base::Duration withdraw = 30s;        // taking a claim back in the background
    base::Duration withdraw_on_quit = 3s;
  };

  // Removes a setup-ready left by an earlier run.
  SetupHost(store::Store& st, std::filesystem::path dir);
  ~SetupHost();
  SetupHost(const SetupHost&) = delete;
  SetupHost& operator=(const SetupHost&) = delete;

  // Set before the first request.
  setupcode::Client relay;
  std::function<std::map<std::string, std::string>()> fields;  // the pairing link's fields, without the code
  std::string refuse;
  std::function<bool(const std::string& code)> ask;  // true: add another phone; absent: nobody to ask
  std::function<bool()> relay_up;                     // absent with the relay off
  std::function<void()> changed;
  std::function<void()> own_code;
  std::function<void(const std::string& line)> logf;
  std::function<base::Time()> clock;
  Timing timing;

  // Handles one request to completion (minutes, while the relay is told).
  void Request(std::string id, const std::string& code, bool ask_first);
  // The same on a task of this host's.
  void RequestLater(std::string id, std::string code, bool ask_first);
  SetupStatus Status() const;
  void UseOwnCode();
  void Quit();
  // The request loop, until stop; setup-ready exists while it runs.
  void Watch(const base::Context& stop);
  // The host's report of a pairing attempt with a 10-character code.
  void Tried(const std::string& code, bool ok, const std::string& device_hex);
  // Re-arms a code the store kept across a restart; set once that arming is over.
  std::shared_ptr<base::Event> Resume();
  // Ends an armed code that the store no longer holds.
  void NoticeEnded();

 private:
  void ArmFor(const std::string& id, const std::string& code, base::Time end);
  void EndWith(const std::string& id, const std::string& state, const std::string& why);
  void EndIf(uint64_t gen, const std::string& code, const std::string& state, const std::string& why);
  void SetLocked(SetupStatus s);
  void RecordLocked(const SetupStatus& s);
  void Extend(uint64_t gen, const std::string& code, base::Duration left);
  void NoticeAt(base::Time end);
  bool IsArmed(uint64_t gen);
  void WaitForRelay(uint64_t gen);
  std::string ClaimLink(const std::string& arming);
  void Withdrawal(const SetupStatus& s, base::Duration limit);
  void WithdrawLocked();
  void ShowOwnCode();
  bool PhonePaired() const;
  base::Time Now() const;
  void Logf(const std::string& line) const;

  store::Store& st_;
  const std::filesystem::path dir_;
  mutable std::mutex mu_;
  SetupStatus cur_;
  uint64_t gen_ = 0;
  base::Context stop_ = base::Context::Background().Child();
  base::TaskGroup tasks_;
  base::Lifetime life_;
};

}  // namespace quillmere::host::setuphost

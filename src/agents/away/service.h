#pragma once
// The away alerts: notes left in the relay mailboxes of paired phones about
// what happens here while they are not looking (agents that need the user or
// finished, loop and long-turn nudges, the guard's decisions on background
// runs, notices no link showed, the computer going away), as each phone
// asked, leaving out most notes for phones that watch the session list now,
// and within 20 agent notes and 20 notice notes a phone an hour.
//
// One lock guards everything; the mailbox sender is called under it (it
// only queues) and calls back later on its own tasks, which take the lock.

#include <filesystem>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "agents/away/settings.h"
#include "agents/guard/desk.h"
#include "agents/sessions/session.h"
#include "core/base/format.h"
#include "features/notices/notices.h"
#include "net/mailbox/sender.h"

namespace quillmere::agents::away {

using agents::sessions::Session;
using base::Duration;
using base::Time;

class Service {
 public:
  static constexpr int kPerHour = 20;

  // The store of the data folder (none: kept in memory), the computer's name
  // for "from", the sender the notes go to (its relay function says whether
  // the service is on, its key function whether a device is still paired)
  // and the clock.
  Service(const std::filesystem::path& folder, std::string name, std::unique_ptr<mailbox::Sender> mail,
          std::function<Time()> now = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Asks the sessions service to decide again whether it needs checks;
  // called after a setting changed, never under the lock.
  void SetReconsider(std::function<void()> fn);

  // A phone's AWAY_SETTING.
  void Said(const std::string& device, std::span<const uint8_t> payload);
  // Everything kept for the device goes (it paired anew).
  void Forget(const std::string& device);
  // A link of the device starts or stops watching the session list.
  void Watching(const void* link, const std::string& device, bool on);
  // Checks are needed with no phone watching: a device that is not watching wants agent notes.
  bool Wanted(Time now);
  // Some device wants agent notes, watching or not: a guard question can be heard.
  bool Listening(Time now);
  // Some device wants to hear of finished work, so recaps are worth making.
  bool RecapsWanted(Time now);
  // Offers a notice no link of the device showed; still answers, before
  // the retry, whether it still waits. True when a note went to the mailbox.
  bool Notice(const std::string& device, const std::string& what, const notices::Notice& notice,
              std::function<bool()> still);
  // A decision of the guard on a run in the background.
  void Guarded(Time now, const agents::guard::Notice& decision);
  // The computer goes away (why: "sleep", "battery", "lid" or "quit"): every
  // device that wants agent notes is told, and the call waits at most `wait`
  // for the mailbox. Answers how many devices were told.
  int Leaving(const std::string& why, Duration wait);

  // The sessions service looked at its sessions at now.
  void Checked(const std::vector<Session>& sessions, Time now);
  // It stopped checking: the sessions are no longer followed.
  void Stopped();

  mailbox::Sender& mail() { return *mail_; }

 private:
  // What is remembered of one session's state.
  struct Stay {
    std::string state;
    Time from{};  // when a check first saw this state
    Time held{};  // when the present hold began (again after a gap)
    bool news = false;
  };
  struct Watch {
    std::string device;
    Time since{};
  };
  // The times of each device's notes of one kind within the last hour.
  struct Hourly {
    std::map<std::string, std::deque<Time>> times;
    bool Take(const std::string& device, Time now);
  };

  bool OnLocked() const;
  bool PairedLocked(const std::string& device) const;
  Setting AsksLocked(const std::string& device, Time now) const;
  bool WatchingLocked(const std::string& device) const;
  void ForgetUnpairedLocked();
  bool ForgetLocked(const std::string& device);
  bool NewsLocked(const std::string& device, const std::string& state, Time from, Time now) const;
  bool Old(const Session& s, Time now) const;
  void TellLocked(const Session& s, const std::shared_ptr<Stay>& stay, Time now);
  void NudgeLocked(const Session& s, Time now);
  void SettleLocked(Time now);
  void LeaveSettledLocked(const Left& entry);
  // The mailbox is done with an alert note.
  void Posted(const std::string& alert, const std::string& device, bool there);
  // The alert note again before the mailbox's retry, or nothing.
  std::optional<std::string> Rebuild(const Session& s, const std::shared_ptr<Stay>& stay, const std::string& device);

  const std::string name_;
  const std::function<Time()> now_;

  mutable std::mutex mu_;
  std::function<void()> reconsider_;
  Store st_;
  std::map<const void*, Watch> links_;
  std::map<std::string, Time> began_;  // the device's level last turned on
  std::optional<std::map<std::string, std::shared_ptr<Stay>>> stays_;
  Time checked_{};
  std::map<std::string, Time> told_;     // device "|" alert id, when its note was left
  std::set<std::string> refused_;        // device "|" alert id whose nudge the cap refused, logged once
  std::vector<Left> settling_;           // settled while their alert note was still posting
  Hourly alerted_, noticed_;

  // Last, so that its tasks (which call back into the fields above) end first.
  std::unique_ptr<mailbox::Sender> mail_;
};

}  // namespace quillmere::agents::away

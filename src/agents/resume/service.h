#pragma once
// The continue service: carries out the continue book's entries. A phone's
// continue edit becomes one entry for each live session that the account's
// usage limit stopped; when an entry is due the service asks the limits side
// whether the limit still holds, checks the session, the screen, the user
// and the input box, types the entry's text and Enter, and watches whether
// the session starts working. Every change is saved to continues.json and
// reaches the phones in the next limits snapshot; a phone that is not
// watching hears of its entries' ends through its relay mailbox.
//
// One lock guards the book and every field; it is never held while calling
// the limits side's Hold, Ask or Changed, the sessions service, the stop
// detection, the lock and idle tests or the mailbox. The work that may block
// (the sessions check, reading agent logs, typing) runs on tasks of the
// service's own, never on the sessions service's loop.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/limits/store.h"
#include "agents/resume/book.h"
#include "agents/resume/local.h"
#include "agents/resume/stops.h"
#include "agents/sessions/service.h"
#include "core/base/error.h"
#include "core/base/service.h"
#include "net/mailbox/sender.h"

namespace quillmere::agents::resume {

// What the service needs of the usage-limits feature.
class Limits {
 public:
  virtual ~Limits() = default;
  // Asks the usage prober for fresh numbers now; false when asking is off.
  virtual bool Ask() = 0;
  // The book changed: the limits snapshot goes to watching phones again.
  virtual void Changed() = 0;
  // The store's view of an account: "held" (with its reset, 0 when unknown), "free", or "" when unknown.
  virtual agents::limits::HoldAnswer Hold(const std::string& account) = 0;
  // Whether that paired device watches the limits over a link now.
  virtual bool Watching(const std::string& device) = 0;
};

// What it needs of the sessions service: a fresh look, handed to fn on the
// sessions service's loop; fn must return at once.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual void CheckNow(std::function<void(agents::sessions::SessionsNow)> fn) = 0;
};

struct Times {
  std::chrono::milliseconds tick{30'000};  // at most this between ticks while entries are scheduled
  std::chrono::milliseconds late{200};     // after an entry's due time, its tick
};

// A "continued" note for the entry's phone: the mailbox frame's padded text, or the size error.
base::Result<std::string> NoteOf(const std::string& from, const Entry& entry);

class Service {
 public:
  // The book of dir's continues.json; with an empty dir it keeps no file.
  explicit Service(std::filesystem::path dir, Times times = {});
  // Stops first.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Set by the host before Start; each may be absent.
  std::shared_ptr<Limits> limits;
  std::shared_ptr<Checker> sessions;
  std::shared_ptr<Stops> stops;
  std::function<std::pair<bool, bool>()> locked;                 // (locked, could tell)
  std::function<std::pair<std::chrono::milliseconds, bool>()> idle;  // (idle for, could tell)
  std::function<void(mailbox::Note)> mail;
  std::string name;  // the computer's, in the notes
  std::function<int64_t()> now = SystemNow;

  static int64_t SystemNow();

  // Prunes, says what waits from before, and arms the timer. Returns at once.
  void Start();
  // Ends the timer and the tasks; later calls do nothing.
  void Stop();

  // A phone's CONTINUE_EDIT from the paired device; false when it is no continue edit.
  bool Edit(const std::string& device, std::string_view data);
  // Cancels one scheduled entry as the user's; true when one was.
  bool Cancel(const std::string& id);
  std::vector<Entry> Scheduled();
  // The phones' list, as the limits snapshot carries it.
  base::Json Wire(int64_t now);

  // One pass over the scheduled entries now; the timer runs it too.
  void Tick();
  // When the earliest scheduled entry wants its tick (Unix ms); 0 when none does.
  int64_t WakeAt();

 private:
  // A finishing function of an entry's attempt or watch: the book change
  // (given the time) and the log text.
  using Done = std::function<void(std::function<void(Book&, int64_t)> change, const std::string& text)>;

  void Add(const std::string& why, Entry entry);
  void Pick(const std::string& session, const agents::limits::AccountView& view,
            std::function<void(std::vector<agents::sessions::Session>)> answer);
  void Attempt(const Entry& entry);
  void Watch(const Entry& entry);
  void RunAttempt(const Entry& entry, const agents::sessions::SessionsNow& n, const Done& done);
  void RunWatch(const Entry& entry, const agents::sessions::SessionsNow& n, const Done& done);
  Done Try(const Entry& entry);
  // Hands fn a fresh look on a task of this service's own.
  void Look(std::function<void(const agents::sessions::SessionsNow&)> fn);
  void AfterLocked();
  void TellAwayLocked(int64_t now);
  void ArmTimer();
  std::optional<int64_t> WakeAtLocked(int64_t now) const;
  void TakeCancelsLocked(int64_t now);

  const std::filesystem::path dir_;
  const Times times_;

  std::mutex mu_;
  Book book_;
  std::optional<BookFile> file_;
  std::string save_failure_;  // the last failure to save that was logged
  int64_t told_rev_ = 0;      // the book's counter the limits side was last told of
  std::set<std::string> trying_;
  std::set<std::string> told_;
  std::set<std::string> picking_;  // edits whose sessions are being looked for
  bool ticking_ = false;
  bool started_ = false;

  // Last: stops before the state above goes.
  base::Service service_;
  base::Timer timer_{service_};
};

}  // namespace quillmere::agents::resume

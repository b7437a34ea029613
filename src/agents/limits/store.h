/*
 * Usage readings enter through the Claude and Codex methods, which take mu_ and leave the work to
 * private helpers on one shared State, s_. The helpers turn readings into accounts, windows and
 * hits, put new alerts in fresh_ and note in asks_ which accounts need a new look. Phone edits are
 * parsed by ParseEdit, and Take applies those aimed at an account to the same state. Times are in
 * milliseconds, from the injected clock or from the readings themselves. mu_ is not recursive, so
 * a helper that runs under it must not call a public method that locks.
 */
#pragma once
// Everything the usage-limit feature knows, behind one lock: each account's
// windows and times, the limit hits, who is signed in to each agent folder,
// the phones that want alerts with the alerts kept for them, and the phones'
// edits; kept in agent-limits.json in the data folder. The revision moves on
// every change a phone's view could show.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/limits/model.h"
#include "agents/limits/readings.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace quillmere::agents::limits {

inline constexpr std::string_view kStoreFile = "agent-limits.json";

struct SignIn {
  std::string account;
  int64_t since = 0;
};

struct AccountView {
  std::string id, tool, tool_name;
  std::vector<std::string> folders;
  int64_t episode = 0;
};

struct HoldAnswer {
  AccountView view;
  std::string state;  // "held", "free" or ""
  int64_t until = 0;
};

struct Hold {
  std::string state;  // "blocked", "limited", "near", "free"
  int64_t until = 0;
  double peak = 0;
  std::vector<std::string> held_by, early_ids;
};

struct Edit {
  std::string op, account, id;
  // Optional so that a missing answer differs from a plain false; ParseEdit refuses an "ask"
  // without it.
  std::optional<bool> on;
  // Zero when the payload carries no usable time; EditTimeLocked then falls back to the store's
  // clock.
  int64_t at = 0;
};
std::optional<Edit> ParseEdit(std::string_view payload);

class Store {
 public:
  static std::unique_ptr<Store> Open(const std::filesystem::path& dir, std::string name,
                                     std::function<int64_t()> clock = nullptr);
  // The same, but it never writes.
  static std::unique_ptr<Store> Load(const std::filesystem::path& dir, std::string name,
                                     std::function<int64_t()> clock = nullptr);

  // Set by the host: the scheduled continues the snapshot carries.
  void SetContinues(std::function<base::Json(int64_t)> f);

  base::Status Save();
  int64_t LastRun();
  void Looked(int64_t t);
  void Ran();
  int64_t Rev();
  // Reads the clock without taking mu_, so it can also be called while the lock is held.
  int64_t Now() const { return clock_(); }
  bool Dirty();

  void SetTool(const std::string& tool, const std::string& state, const std::string& message);
  void Watching(const std::string& device, bool alerts);
  std::vector<std::string> AlertDevices();
  std::vector<Alert> Flush();
  std::vector<Alert> Kept(const std::string& device);
  void Ack(const std::string& device, const std::vector<std::string>& ids);
  void Forget(const std::function<bool(const std::string&)>& keep);

  void SetClaudeAccount(const std::string& folder, const std::optional<ClaudeAccount>& account, int64_t since);
  void ClaudeAsked(const std::string& folder, const ClaudeAccount& account);
  // Credits the line to whoever was signed in to the folder at the time of the line, found in
  // sign_ins, which may not be the present account.
  void ClaudeLine(const std::string& folder, int64_t sent_at, const Reading& reading);
  void SetCodexAccount(const std::string& folder, const std::optional<CodexAccount>& account);
  void CodexAsked(const std::string& folder, const std::string& account, const Reading& reading);
  void CodexLine(const std::string& folder, const std::string& user, const std::string& account,
                 const Reading& reading);

  // False means this edit id was already taken. True also covers edits that change nothing, such
  // as one for an unknown account or a removal overtaken by later use.
  bool Take(const std::string& op, const std::string& account, int64_t at, const std::string& id);

  std::map<std::string, SignIn> SignIns();
  HoldAnswer HoldOf(const std::string& account);
  void WatchingFolders(const std::vector<std::string>& claude, const std::vector<std::string>& codex);

  bool AskOn();
  void SetAskOn(bool on);
  void SetToolAsk(const std::string& tool, const std::string& state);
  void Answered(const std::string& tool);
  int64_t Asked(const std::string& tool);
  void SetAsking(bool asking);
  void Touch();
  std::pair<std::vector<std::string>, std::vector<std::string>> TakeAsks();
  std::map<std::string, std::string> SignedIn();

  std::string Snapshot();
  std::vector<std::string> Summary();
  std::vector<Use> Uses();

  // The persisted state as the file holds it (tests and the command).
  base::Json StateJson();

  struct Account {
    std::string id, tool, key, email, plan;
    std::vector<std::string> where;
    // These times move forward only. last_ok is the newest reply or reset; used also counts hits
    // and sign-ins and brings back a removed account; worked counts requests that went through and
    // brings back an inactive one.
    int64_t last_ok = 0, used = 0, worked = 0;
    bool credits = false;
    // Time of the reading that set credits; an older reading cannot change the flag.
    int64_t credits_at = 0;
    std::map<std::string, Window> windows;
    // Newest time a request went through, by lower-case model name or "*". WentLocked keeps at
    // most 12 names besides "*".
    std::map<std::string, int64_t> went;
    // unmarked is when the last mark was lifted, and later remove, inactive and restore edits are
    // dated no earlier. signed_in is set when a folder moves off this account.
    int64_t unmarked = 0, signed_in = 0;
  };
  struct SignInEntry {
    int64_t at = 0;
    std::string account;
  };
  struct Device {
    bool alerts = false;
    std::vector<Alert> queue;
  };
  struct Mark {
    // Either "removed" or "inactive"; BackLocked tests a different account time for each.
    std::string mark;
    int64_t at = 0;
  };
  struct State {
    int64_t last_run = 0;
    std::map<std::string, Account> accounts;
    std::map<std::string, Hit> hits;
    // Folder to account id. A folder with nobody signed in has no entry rather than an empty id.
    std::map<std::string, std::string> current;
    // Per folder, oldest first: ClaudeLine searches from the back and stops at the first entry not
    // later than its line.
    std::map<std::string, std::vector<SignInEntry>> sign_ins;
    std::map<std::string, Device> devices;
    // Alert id to alert time. An id found here is not raised again.
    std::map<std::string, int64_t> made;
    std::map<std::string, Mark> marks;
    std::optional<bool> ask;
    std::map<std::string, int64_t> asked;
    // Ids of edits already taken, newest last, cut to 200 by Take.
    std::vector<std::string> edits;
    // Newest time given to an applied edit; an edit without a usable time is dated no earlier than
    // this.
    int64_t stamped = 0;
  };

 private:
  Store() = default;
  static std::unique_ptr<Store> Make(const std::filesystem::path& dir, std::string name, std::function<int64_t()> clock,
                                     bool writes);

  // All below run with mu_ held.
  void ChangedLocked() {
    // Some helpers set dirty_ alone, for instance when just credits_at advances, and so leave the
    // revision where it is.
    ++rev_;
    dirty_ = true;
  }
  void PruneLocked(int64_t now);
  void TrimQueuesLocked(int64_t now);
  void UpgradeLocked();
  void DropLocked(const std::string& id);
  // The reference points into s_.accounts. Adding other accounts leaves it valid; erasing this one
  // does not.
  Account& AccountLocked(const std::string& id, const std::string& tool, const std::string& key);
  Account* Find(const std::string& id);
  void UsedLocked(Account& a, int64_t t);
  void WentThroughLocked(Account& a, int64_t t);
  void LastOKLocked(Account& a, int64_t t);
  void CreditsLocked(Account& a, bool flag, int64_t t);
  void SeenIn(Account& a, const std::string& folder);
  void NameLocked(Account& a, const std::string& email, const std::string& plan);
  void SetCurrentLocked(const std::string& folder, const std::string& id);
  void LeftLocked(const std::string& id);
  void ClaudeUsageLocked(Account& a, const ClaudeAccount& record);
  void CodexUsageLocked(Account& a, const Reading& reading);
  void RepliedLocked(Account& a, int64_t t, const std::string& model);
  void ReadingLocked(Account& a, const Window& w, bool credits);
  void HitLocked(Account& a, const std::string& window, int64_t at, int64_t resets_at, const std::string& source,
                 bool credits);
  // Points into s_.hits, so copy the hit before erasing it. Null when no hit belongs to the same
  // episode.
  const Hit* EpisodeLocked(const Hit& candidate);
  // fresh allows a newly stored hit to raise an alert; pass false when the hit replaces one
  // already known.
  void SightingLocked(Account& a, bool fresh, Hit candidate);
  std::string RekeyLocked(Hit hit, const std::string& old_key);
  void UsageAlertLocked(Account& a, const std::string& window, const std::string& name, int64_t resets_at, int64_t at,
                        int threshold);
  Alert AlertFor(const Account& a, std::string kind, std::string id, int64_t at, const std::string& window);
  void AlertLocked(Alert alert);
  void DropAlertsLocked(const std::function<bool(const Alert&)>& test);
  // Early lifts.
  void PastLocked(Account& a, int64_t t, const std::function<bool(const std::string&)>& test);
  void OverLocked(Hit& h, int64_t t);
  void WentLocked(Account& a, const std::string& model, int64_t t);
  void AgainLocked(Account& a);
  void ResetLocked(Account& a, int64_t t);
  // Edits and marks.
  void BackLocked(Account& a);
  void PutAwayLocked(const std::string& id, const std::string& word, int64_t t);
  int64_t EditTimeLocked(int64_t at);
  // Sign-ins.
  int64_t SignedInLocked(const std::string& folder, const std::string& account, int64_t login, int64_t since);
  void PruneSignInsLocked(int64_t now);
  int64_t LimitBeganLocked(const std::string& account, int64_t now);
  // Snapshot.
  std::vector<Hit> HitsLocked();
  std::vector<const Account*> SortedAccountsLocked();
  std::pair<Hold, int64_t> HoldLocked(const Account& a, const std::vector<Hit>& hits, int64_t now);
  base::Json SnapshotLocked(int64_t now);

  base::Json Encode();
  void Decode(const base::Json& j);

  std::mutex mu_;
  std::filesystem::path path_;
  std::string name_;
  // Called with mu_ held, so it must not call back into a method that locks.
  std::function<int64_t()> clock_;
  State s_;
  bool has_sign_ins_ = false;
  std::map<std::string, ToolState> tools_;
  int64_t rev_ = 0;
  // Alerts just raised, kept outside State; DropAlertsLocked withdraws from here as well as from
  // the device queues.
  std::vector<Alert> fresh_;
  bool dirty_ = false;
  int64_t last_look_ = 0;
  struct Asks {
    // Account ids. now is filled by early lifts and resets, after_hit by new message hits and by
    // hits that lose their credits.
    std::set<std::string> now, after_hit;
    std::map<std::string, std::string> tools;
    bool asking = false;
  } asks_;
  // Folders whose Codex sign-in was looked at since this store was created; it tells a first look
  // from a real switch.
  std::set<std::string> codex_looked_;
  std::function<base::Json(int64_t)> continues_;
};

}  // namespace quillmere::agents::limits

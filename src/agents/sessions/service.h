#pragma once
// The one owner of the session list while the program runs as the host: it
// paces the engine's scans, keeps a record per phone link that wants the
// list, sends the list when it changes (at most every half second), and
// carries out the phones' actions on tasks of their own.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <tuple>

#include "agents/activity/choices.h"
#include "agents/process.h"
#include "agents/sessions/engine.h"
#include "agents/sessions/screens.h"
#include "agents/sessions/wire.h"
#include "core/base/error.h"
#include "core/base/service.h"

namespace quillmere::agents::sessions {

// A phone link that gets the list; both calls may come from any task.
class Client {
 public:
  virtual ~Client() = default;
  virtual void SendAgentSessions(const std::string& payload) = 0;
  virtual void SendAgentResult(const std::string& payload) = 0;
  // A phone (not another computer): only a phone's open sessions screen lets it act.
  virtual bool Phone() const { return true; }
  // The paired device of a link's client; empty for any other client.
  virtual std::string Device() const { return {}; }
};

// The optional ability of a client to follow a window: after a session's
// window was brought forward for it, the phone is shown the display that
// holds that window. The service asks a client for it at run time.
class Follower {
 public:
  virtual ~Follower() = default;
  virtual void FollowWindow(const apps::Window& window) = 0;
};

// What typing a line for the continue service came to: how, why not (empty
// when typed), and busy when a tmux pane in copy mode kept the keys out.
struct Typed {
  std::string how;
  std::string message;
  bool busy = false;
};

// Carries out "focus", "answer" and "reply"; may block on terminals.
class Actor {
 public:
  virtual ~Actor() = default;
  virtual Result Act(const std::optional<Session>& session, bool controls, const Do& action) = 0;

  // Whether the session's on-screen choices can be read at all.
  virtual bool ReadsChoices(const Session&) const { return false; }
  // The choices of the question on the session's screen, or nothing.
  virtual std::optional<agents::activity::Choices> ScreenChoices(const std::string& /*tool*/, const std::string& /*kind*/,
                                                         const std::string& /*what*/, bool /*several*/,
                                                         const Session& /*session*/) {
    return std::nullopt;
  }
  // Types the line and Return while still() holds.
  virtual Typed TypeLine(const std::string& /*text*/, const std::function<bool()>& /*still*/, const Session& /*s*/) {
    return {"", "Quillmere can't be sure the key would reach that session: bring it to the front first.", false};
  }
  // The lines of the session's tmux pane, with their styles.
  virtual std::optional<std::vector<std::string>> PaneText(const Session&) { return std::nullopt; }
  // (a client used the session's tmux session within that time, could tell).
  virtual std::pair<bool, bool> PaneInUse(Duration /*within*/, Time /*now*/, const Session&) { return {false, false}; }
};

// The guard desk as the list and the actions need it; every member may be absent.
struct Guard {
  // The first pending question of a session, as phones see it.
  std::function<std::optional<base::Json>(const std::string& session)> question;
  // The sessions of a full check: questions of the others were asked of nobody.
  std::function<void(const std::set<std::string>& ids, Time at)> checked;
  std::function<std::vector<base::Json>()> notices;
  std::function<std::optional<base::Json>()> state;
  // Op "guard": the result for the phone.
  std::function<Result(const Do& action)> answer;
  // Denies a session's pending questions; true when there were any.
  std::function<bool(const std::string& session)> stop;
  // Loop alerts, long-turn alerts and recaps wanted, read by each check.
  std::function<std::tuple<bool, bool, bool>()> extras;
};

// A follow-up service that wants session checks also while no phone is
// linked; every call comes from the service's loop task.
class Background {
 public:
  virtual ~Background() = default;
  virtual void Checked(const std::vector<Session>& list, Time now) = 0;
  // Scanning stopped: the sessions are no longer followed.
  virtual void Stopped() = 0;
  virtual bool Wanted(Time now) = 0;
  // A phone client was added (on) or removed (off).
  virtual void Watches(const std::shared_ptr<Client>& client, bool on) = 0;
};

// Several watchers as one: each call reaches every member in order; wanted
// when any member wants (every member is asked).
class Both : public Background {
 public:
  explicit Both(std::vector<std::shared_ptr<Background>> members) : members_(std::move(members)) {}
  void Checked(const std::vector<Session>& list, Time now) override;
  void Stopped() override;
  bool Wanted(Time now) override;
  void Watches(const std::shared_ptr<Client>& client, bool on) override;

 private:
  std::vector<std::shared_ptr<Background>> members_;
};

// A fresh look at the sessions for the continue service; its functions find
// a session of this list by id and may be called later from any task.
struct SessionsNow {
  std::vector<Session> list;
  std::function<Typed(const std::string& id, const std::string& text, const std::function<bool()>& still)> type_line;
  std::function<std::optional<std::vector<std::string>>(const std::string& id)> prompt;
  // (a client used its tmux session within 5 s, could tell)
  std::function<std::pair<bool, bool>(const std::string& id)> in_use;
};

struct Pace {
  Duration background = std::chrono::seconds(5);  // full scans for background watchers alone
  Duration scan = std::chrono::seconds(2);
  Duration refresh = std::chrono::seconds(1);
  Duration flush = std::chrono::milliseconds(500);
  Duration stop_again = std::chrono::seconds(3);  // a stopped session still working gets Ctrl-C
};

// The guard overlay: the desk's pending questions shown on the sessions they
// stop (their commands masked like transcript text); a full check settles
// the questions of sessions that are gone.
void Overlay(std::vector<Session>& list, const Guard& guard, Time now, bool full);
// Op "guard": the desk's answer, or why there is none.
Result GuardDo(const Guard& guard, const Do& action);
// The key that interrupts a tool's agent: Esc, or Ctrl-C for the others.
std::string StopKey(const Tool* tool);

class Service {
 public:
  using WindowSource = std::function<base::Result<std::vector<Window>>()>;

  Service(WindowSource windows, std::shared_ptr<TableCache> tables, std::unique_ptr<Engine> engine,
          std::shared_ptr<Actor> actor, Pace pace = {});
  ~Service();
  // Ends its scans and the work queued; the program stops it before the
  // services its checks call. Later calls do nothing.
  void Stop();

  void Want(const std::shared_ptr<Client>& client, bool on);
  void Watch(const std::shared_ptr<Client>& client, const WatchMsg& msg);
  void Gone(const std::shared_ptr<Client>& client);
  // controls: the link controls this computer.
  void Received(const std::shared_ptr<Client>& client, std::span<const uint8_t> data, bool controls);
  void UseGuard(Guard guard);
  // The background watcher becomes watcher; CheckAlsoFor adds it to the one there is.
  void CheckFor(std::shared_ptr<Background> watcher);
  void CheckAlsoFor(std::shared_ptr<Background> watcher);
  // The keep-awake record sent with the list.
  void SayAwake(std::function<std::optional<base::Json>()> fn);
  // What stopped a session that is not working, as the continue service reads it.
  void SayStopped(std::function<std::string(const Found&)> fn);
  // A watcher's wish for scanning changed.
  void Reconsider();
  void CheckAgain();
  bool Asked() const { return asked_.load() > 0; }
  // Queues a fresh check whose look fn gets on the loop task.
  void CheckNow(std::function<void(SessionsNow)> fn);

 private:
  struct Record {
    std::string sent;
    bool sessions = false;
    bool watch = false;
    std::string open;
  };

  void Queue(std::function<void()> fn);
  // Has step run as the loop task once every has passed.
  void Every(base::Timer& timer, Duration every, void (Service::*step)());
  void Scan();
  void Refresh();
  void Flush();
  void Adjust();
  void Check(bool full);
  void Send(bool first_only);
  void Drop(const std::shared_ptr<Client>& client);
  void LogChanges();
  void Handle(const std::shared_ptr<Client>& client, Do action, bool controls);
  void WatchChanged();
  // On a task of its own; session: the one listed when the action arrived.
  void Stop(const std::function<bool(const std::string&)>& deny, const std::shared_ptr<Client>& client,
            const std::optional<Session>& session, bool controls, const Do& action);
  // On the loop task: Ctrl-C for a stopped session still working.
  void StopAgain(const std::string& id, bool controls);
  void ReadScreens(Time now);

  WindowSource windows_;
  std::shared_ptr<TableCache> tables_;
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<Actor> actor_;
  const Pace pace_;

  // Loop-task state.
  std::map<std::shared_ptr<Client>, Record> clients_;
  std::vector<Session> list_;
  std::string payload_;
  base::Time sent_at_{};
  bool flushing_ = false;
  bool failing_ = false;
  std::map<std::string, std::string> logged_;
  Guard guard_;
  std::shared_ptr<Background> background_;
  std::function<std::optional<base::Json>()> awake_;
  std::function<std::string(const Found&)> stopped_by_;
  bool watching_ = false;
  bool scanning_ = false;
  bool phone_pace_ = false;  // light checks run between full ones
  Duration scan_every_{};
  ScreenReads screens_;

  std::atomic<int> asked_{0};
  // The loop task is this service's blocking work (scans read the process
  // table, the agents' files and the desktop's windows), one step at a time;
  // the actions and screen readings run on tasks of their own. Last, so it
  // stops before the state above goes.
  base::Service service_;
  base::Timer scan_{service_}, refresh_{service_}, flush_{service_};
};

}  // namespace quillmere::agents::sessions

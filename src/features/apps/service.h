#pragma once
// The app and window service: phones watch the running apps with their
// icons, list the installed apps and every window, and act on apps and
// windows, through the desktop's shell.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/queue.h"
#include "core/base/service.h"
#include "core/protocol/kinds.h"
#include "features/apps/apps.h"

namespace quillmere::apps {

// What the service needs of the desktop's shell. Each call serialises its
// own work; all may be called from any task.
class Shell {
 public:
  virtual ~Shell() = default;
  // Whether the shell can serve at all.
  virtual bool Available() = 0;
  // Poked after the running apps or the windows may have changed; the same queue on every call.
  virtual base::Queue<char>& Changes() = 0;
  virtual base::Result<std::vector<InstalledApp>> Installed() = 0;
  // Active marks the app of the window in front.
  virtual base::Result<std::vector<RunningApp>> Running() = 0;
  virtual base::Result<Windows> ListWindows() = 0;
  // op: "activate", "open", "hide", "quit", "newWindow", "raise", or
  // "windows" (the app's windows in the result; changes nothing).
  virtual Result AppAction(const std::string& op, const std::string& id, int64_t n, const std::string& title) = 0;
  // op: "go" (bring it forward) or "close" (ask it to close).
  virtual Result WindowAction(const std::string& op, uint64_t id) = 0;
  // A shell that is an icon source makes its apps' pictures itself: one PNG
  // of 128 by 128 pixels, or nothing, per app.
  virtual bool IconSource() const { return false; }
  virtual std::vector<base::Bytes> IconPNGs(const std::vector<std::string>& /*ids*/,
                                            const std::vector<std::string>& paths) {
    return std::vector<base::Bytes>(paths.size());
  }
};

// An optional ability of a Shell, found at run time: the focused window
// (with its app, frame and monitor) and the front app (its process, program
// and app id only), each with a signal poked when it may have changed.
class FocusShell {
 public:
  virtual ~FocusShell() = default;
  virtual base::Result<apps::Focus> Focus() = 0;
  virtual base::Queue<char>& FocusChanges() = 0;
  virtual base::Result<apps::Focus> Front() = 0;
  virtual base::Queue<char>& FrontChanges() = 0;
};

// One phone, told apart by identity.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Status SendApps(uint8_t kind, std::span<const uint8_t> payload) = 0;
};

class Service {
 public:
  struct Options {
    base::Duration tick = std::chrono::seconds(2);             // refresh period while anyone watches
    base::Duration installed_reuse = std::chrono::seconds(20);  // how long a built installed list is sent again
    size_t queue = 64;                                          // records waiting for the loop
  };

  explicit Service(std::shared_ptr<Shell> shell) : Service(std::move(shell), Options{}) {}
  Service(std::shared_ptr<Shell> shell, Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Handles one APPS_IN record on the loop; waits while the queue is full.
  // A client that may not act (it does not control the computer) has its
  // app actions refused and its window actions dropped.
  void Received(const std::shared_ptr<Client>& client, uint8_t kind, std::span<const uint8_t> payload,
                bool may_act = true);
  // The client's link ended: its subscriptions go.
  void Gone(const Client* client);
  // Whether the shell can serve ("windows" among the abilities).
  bool Ready() { return shell_->Available(); }
  // Whether the app in front is a terminal. On the caller's task.
  bool FrontIsTerminal();
  // The installed apps, sorted by name. On the caller's task.
  base::Result<std::vector<Entry>> Catalog();
  // Runs on the loop after everything queued before; for tests.
  void Sync();

 private:
  struct Subscription {
    std::shared_ptr<Client> client;
    std::set<std::string> have;  // icon keys the phone holds
    std::string running;         // last 0x30 payload
    std::string front;           // last 0x33 payload
  };
  struct WindowWatch {
    std::shared_ptr<Client> client;
    std::string last;
  };

  void Post(std::function<void()> fn, bool wait_for_room);
  // On the strand: the next tick's refresh.
  void Tick();
  void Changes();
  void Handle(const std::shared_ptr<Client>& client, uint8_t kind, const base::Bytes& payload, bool may_act);
  std::vector<RunningApp> TakeRunning();
  void Refresh();
  void RefreshApps(const std::vector<Subscription*>& subs);
  void DeliverIcons(const std::shared_ptr<Client>& client, const std::vector<std::string>& keys,
                    std::set<std::string>* have);
  void SendInstalled(const std::shared_ptr<Client>& client);
  void AppRequest(const std::shared_ptr<Client>& client, const std::string& op, const base::Bytes& payload,
                  bool may_act);
  void WindowList();
  // Whether the phone may name this id or path to act on: it is listed.
  bool Listed(const std::string& id);

  const std::shared_ptr<Shell> shell_;
  const Options options_;

  std::mutex mu_;
  std::condition_variable room_;
  size_t queued_ = 0;  // records given to the loop, not yet handled
  bool stopping_ = false;
  bool refresh_pending_ = false;  // a change signal's refresh is queued
  bool tick_pending_ = false;     // the ticker's refresh is queued

  // The loop's own state: the loop is the service's blocking work, as the
  // shell's calls may block, one item at a time and in order.
  std::map<const Client*, Subscription> apps_;
  std::map<const Client*, WindowWatch> windows_;
  std::map<std::string, std::string> paths_, names_;  // app id to path and to display name
  std::set<std::string> listed_;                       // ids and paths the computer listed
  std::map<std::string, std::optional<base::Bytes>> icons_;  // key to picture, or none
  std::string installed_;
  std::optional<base::Clock::time_point> installed_at_;

  base::Service service_;
  base::Timer tick_{service_};
};

}  // namespace quillmere::apps

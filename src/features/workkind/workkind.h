#pragma once
// The work-kind reporter: tells phones that ask what kind of work the app in
// front is for ("terminal", "code", "browser", ...) and, at the second level,
// which well-known app it is, from a fixed table built into the program. It
// never sends the system's own app id or name, nor a window title.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/format.h"
#include "core/base/queue.h"
#include "core/base/service.h"
#include "core/fanout/fanout.h"
#include "features/apps/apps.h"
#include "features/apps/focus.h"

namespace quillmere::workkind {

// One phone, told apart by identity.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Status SendWorkKind(std::span<const uint8_t> payload) = 0;
};

struct Matched {
  std::string kind;  // one of the table's kinds, "other" or "none"
  std::string app;   // the table's app id; empty for kind-only ids and unknown apps
  int index = -1;    // the candidate that matched
  bool operator==(const Matched&) const = default;
};

struct Fronted {
  std::string kind, app;
  std::vector<std::string> candidates;
  int index = -1;
  bool passing = false;  // the overview or no window: often seen for a moment between two apps
};

// The ordered texts to match for one front window.
std::vector<std::string> Candidates(std::string_view system, std::string_view id, std::string_view program);
// The first candidate the system's table names; "other" when none does.
Matched Match(std::string_view system, const std::vector<std::string>& candidates);
// The program file of a process from the process folder, or "".
std::string Program(const std::string& proc_root, int64_t pid);
Fronted Front(const apps::Focus& focus, std::string_view system, const std::string& proc_root);
// The WORK_KIND payload for a level (1 or 2).
std::string Encode(std::string_view kind, std::string_view app, int level);
// The table's worked examples: system, id, program, kind, app.
struct Case {
  std::string system, id, exe, kind, app;
};
std::vector<Case> TableCases();

class Service {
 public:
  struct Config {
    std::string system;       // the table's section; empty: "windows"
    std::string proc_root;    // the process folder that finds a window's program; empty: none
    base::Duration every{};   // ticker; 0 or less: 10 s
    base::Duration gap{};     // shortest time between two checks caused by front changes; 0 or less: 1 s
    base::Duration settle{};  // how long a passing state lasts before it is reported; 0 or less: 1 s
  };

  // focus: the app in front.
  Service(std::shared_ptr<apps::FocusSource> focus, Config config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The client's level: 0 asks for nothing, 1 the kind, 2 the kind and the
  // app; clamped. Never waits.
  void Want(const std::shared_ptr<Client>& client, int level);
  // Returns once the work queued before it ran; for tests.
  void Sync();

 private:
  struct Watcher {
    std::shared_ptr<Client> client;
    std::unique_ptr<fanout::Outbox> outbox;
    int level = 0;
    std::string last;
  };

  void Replan();
  void Tick();
  void FrontChange();
  void Check();
  // Whether to hold back a passing state that has not lasted yet.
  bool Hold(const Fronted& f);

  const std::shared_ptr<apps::FocusSource> focus_;
  Config config_;

  // The work's own: every step may wait on the desktop's shell, so the state
  // lives in the service's work, which runs in order off the loop.
  std::map<const Client*, Watcher> watchers_;
  bool ticking_ = false;     // any phone asks
  bool checking_ = false;    // a front change that came within the gap waits for it
  bool rechecking_ = false;  // a passing state is looked at again once it may have lasted
  int failures_ = 0;
  base::Clock::time_point last_check_{};
  std::optional<std::string> held_;
  base::Clock::time_point held_since_{};

  base::Service service_;
  base::Timer tick_{service_}, check_{service_}, recheck_{service_};
};

}  // namespace quillmere::workkind

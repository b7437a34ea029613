#pragma once
// The guard desk: the running host's end of guard.sock. It holds each hook's
// question until a phone answers it, the time-out passes, the guard is turned
// off, the session is stopped, the hook goes away or the host closes; applies
// the background rule to questions no phone can show; keeps the last few
// background decisions as notices; and records "always" answers in guard.json.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/guard/hook.h"
#include "core/base/error.h"
#include "core/base/format.h"
#include "core/base/json.h"

namespace quillmere::base {
class Loop;
}  // namespace quillmere::base

namespace quillmere::proc::local {
class Server;
class Stream;
}  // namespace quillmere::proc::local

namespace quillmere::agents::guard {

namespace local = proc::local;

// A waiting question as phones see it.
struct Wire {
  bool at_least = false;
  std::string command;
  std::string fallback;
  std::optional<int64_t> files;
  bool folder = false;
  std::string id;
  int64_t more = 0;
  std::string risk;
  int64_t since = 0;
  int64_t until = 0;
  std::string what;
  base::Json ToJson() const;
};

// A waiting question's JSON as a phone's list shows it: its command masked
// like transcript text.
base::Json MaskedQuestion(base::Json question);

// One decision of the background rule.
struct Notice {
  int64_t at = 0;
  std::string decision;
  std::string dir;
  bool folder = false;
  std::string id;
  int64_t more = 0;
  std::string project;
  std::string risk;
  std::string tool;
  std::string tool_name;
  std::string what;
  base::Json ToJson() const;
};

// Answer's failure when the question is no longer waiting.
const base::Error& ErrMovedOn();

class Desk {
 public:
  std::filesystem::path dir;                         // holds guard.json and guard.sock
  std::function<base::Time()> now;                   // the system clock when absent
  std::function<bool()> hearable;                    // absent: no phone can hear
  std::function<void()> changed;                     // never called under the desk's lock
  std::function<void(const Notice&)> noticed;
  std::chrono::nanoseconds off_check{0};             // zero or less: 2 s
  // How long the settings' minute and the hook's read and write allowances
  // last; tests shorten them.
  std::chrono::nanoseconds minute = std::chrono::minutes(1);
  std::chrono::nanoseconds read_within = std::chrono::seconds(5);
  std::chrono::nanoseconds write_within = std::chrono::seconds(5);
  base::Loop* loop = nullptr;                        // the shared loop when absent

  Desk();
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;
  ~Desk();

  base::Status Listen();
  // Stops listening, removes guard.sock and answers every waiting question
  // ("fallback", "gone"); waits for the connections to end. Not to be
  // called from the loop's threads.
  void Close();

  std::optional<Wire> Question(const std::string& session) const;
  // decision: "allow", "deny" or "always".
  base::Status Answer(const std::string& session, const std::string& id, const std::string& decision);
  bool Stop(const std::string& session);
  // Questions of sessions outside live that arrived before `before` (Unix ms)
  // get the background rule.
  void Checked(const std::set<std::string>& live, int64_t before);
  std::vector<Notice> Guarded() const;
  std::string Project(const std::string& key) const;

  // The sessions with waiting questions: id, agent and the oldest question.
  struct Waiting {
    std::string session;
    std::string tool;
    Wire wire;
  };
  std::vector<Waiting> Pending() const;

  struct Pendingq;  // one waiting question

 private:
  struct Hook;  // one connection of a hook, on its stream's strand

  void Accepted(std::shared_ptr<proc::local::Stream> stream);
  void Asked(const std::shared_ptr<Hook>& hook, std::string line);
  void Reply(const std::shared_ptr<Hook>& hook, const agents::guard::Answer& a);
  void Tick(const std::shared_ptr<Hook>& hook);
  void Ended(const std::shared_ptr<Hook>& hook);
  agents::guard::Answer Background(int64_t pid, const std::string& tool, const std::string& use, const std::string& folder,
                           const Risk& risk);
  void Add(const std::shared_ptr<Pendingq>& q);
  void Drop(const std::shared_ptr<Pendingq>& q);
  base::Time Now() const;
  void Changed() const;

  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Pendingq>>> pending_;
  std::vector<Notice> notices_;
  std::map<std::string, std::string> projects_;
  std::unique_ptr<proc::local::Server> server_;
  bool closing_ = false;
  // The hooks' connections being served; Close waits until none is left.
  std::set<std::shared_ptr<Hook>> hooks_;
  std::condition_variable served_;
};

}  // namespace quillmere::agents::guard

/*
 * Takes questions from hooks over a local socket, holds each one until something decides it, and
 * writes one line back. A connection goes from Accepted to Asked, which replies at once or adds a
 * question and arms two timers; Reply writes the decision and Ended removes the connection.
 * Deciders on other threads go through Give, whose callback posts to the connection's strand. mu_
 * guards the lists, notices and connections, and is released before Give or a desk callback runs.
 * Listen comes first; Close waits for the connections, because their handlers hold a plain pointer
 * to the desk.
 */
#include "agents/guard/desk.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "agents/activity/redact.h"
#include "agents/guard/env.h"
#include "agents/guard/text.h"
#include "core/base/log.h"
#include "core/base/loop.h"
#include "core/base/path_text.h"
#include "core/private/private.h"
#include "core/proc/local_socket.h"

namespace quillmere::agents::guard {
namespace {

namespace asio = boost::asio;
using base::Json;

constexpr size_t kMostRead = 1 << 20;
constexpr size_t kNotices = 5;
// Applied when Guarded reads the notices; an older one stays stored until newer ones push it out.
constexpr auto kNoticeAge = std::chrono::minutes(10);

// Risks for which Answer refuses "always", so that no lasting permission for them is saved. They
// can still be allowed once.
const std::set<std::string>& NeverForGood() {
  static const std::set<std::string> kinds = {"sudo",     "shell",    "code",  "script",
                                              "settings", "steering", "guard", "unknown"};
  return kinds;
}

int64_t UnixMs(base::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Backslashes become slashes first, so a Windows path is split on any platform: C:\work\proj gives
// proj, as /home/ana/proj does. The root is returned whole, as nothing follows its slash.
std::string LastPart(const std::string& folder) {
  if (folder.empty()) return "";
  std::string s = CleanSlash(Replace(folder, '\\', '/'));
  if (s == "/") return s;
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

// Shared by the desk's list and the connection that asked. Asked fills in all but the answer
// before Add, and those members don't change afterwards, so they are read without this struct's
// mutex.
struct Desk::Pendingq {
  std::string session, dir, tool, use;
  int64_t pid = 0;
  Wire wire;
  // Tells the hook's connection; set before the question is added.
  std::function<void()> heard;

  std::mutex mu;
  std::optional<agents::guard::Answer> answer;

  // The first answer given wins; later ones are dropped.
  void Give(agents::guard::Answer a) {
    {
      // The lock ends before heard runs, and a late answer returns early, so heard runs once per
      // question. If a phone's "allow" comes just before Close gives "gone", the hook is told
      // "allow".
      std::lock_guard lock(mu);
      if (answer) return;
      answer = std::move(a);
    }
    heard();
  }
  std::optional<agents::guard::Answer> Given() {
    std::lock_guard lock(mu);
    return answer;
  }
};

// Both timers are built on the stream's strand, so their handlers never run at the same time as
// the stream's. The stream must stay declared before them, since members are initialised in that
// order and s has been moved from by then.
struct Desk::Hook {
  explicit Hook(std::shared_ptr<proc::local::Stream> s)
      : stream(std::move(s)), timeout(stream->strand()), tick(stream->strand()) {}
  const std::shared_ptr<proc::local::Stream> stream;
  bool holds = false;  // under the desk's lock: a question waits on it
  // On the stream's strand.
  std::shared_ptr<Pendingq> q;
  // Set when the reply starts to be written; ended follows when the connection is closed. Between
  // the two the write is still under way.
  bool replied = false;
  bool ended = false;
  asio::steady_timer timeout, tick;
};

// Allocated once and never destroyed, so the reference stays valid even while statics are torn
// down at exit.
const base::Error& ErrMovedOn() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("That question has moved on."));
  return e;
}

// Members with their default value are left out, so a reader must take a missing key as false,
// zero or empty. files is the exception: a 0 is written, and absence means no number was given.
Json Wire::ToJson() const {
  Json j = Json::object();
  if (at_least) j["atLeast"] = true;
  if (!command.empty()) j["command"] = command;
  j["fallback"] = fallback;
  if (files) j["files"] = *files;
  if (folder) j["folder"] = true;
  j["id"] = id;
  if (more != 0) j["more"] = more;
  j["risk"] = risk;
  j["since"] = since;
  j["until"] = until;
  if (!what.empty()) j["what"] = what;
  return j;
}

Json MaskedQuestion(Json question) {
  if (auto c = question.find("command"); c != question.end() && c->is_string()) {
    *c = agents::activity::Redact(c->get<std::string>());
  }
  return question;
}

// dir carries just the folder's last part; the full path is found by handing the project key to
// Desk::Project.
Json Notice::ToJson() const {
  Json j = Json::object();
  j["at"] = at;
  j["decision"] = decision;
  j["dir"] = dir;
  if (folder) j["folder"] = true;
  j["id"] = id;
  if (more != 0) j["more"] = more;
  j["project"] = project;
  j["risk"] = risk;
  j["tool"] = tool;
  j["toolName"] = tool_name;
  if (!what.empty()) j["what"] = what;
  return j;
}

Desk::Desk() = default;
// Close blocks until the connections have ended, so a desk must not be destroyed on one of the
// loop's threads either.
Desk::~Desk() { Close(); }

base::Time Desk::Now() const {
  if (now) return now();
  return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
}

void Desk::Changed() const {
  if (changed) changed();
}

base::Status Desk::Listen() {
  // Owner-only, tightened when it lets others in: the socket lives here.
  if (base::Status s = private_::Folder(dir); !s) return s;
  {
    // Lets a desk listen again after Close. It must come before the server starts, as Accepted
    // turns connections away while closing_ is set.
    std::lock_guard lock(mu_);
    closing_ = false;
  }
  auto server = proc::local::Server::Listen(
      loop ? *loop : base::Loop::Shared(), SocketPath(dir),
      [this](std::shared_ptr<proc::local::Stream> stream) { Accepted(std::move(stream)); },
      [] { base::Log("guard: a connection from another user's process: not answered"); });
  if (!server) return base::Fail(server.error());
  std::lock_guard lock(mu_);
  server_ = std::move(*server);
  return base::Ok();
}

void Desk::Close() {
  std::unique_ptr<proc::local::Server> server;
  std::vector<std::shared_ptr<Pendingq>> waiting;
  std::vector<std::shared_ptr<proc::local::Stream>> reading;
  {
    // The flag is set under the same lock that gathers the lists, so a connection or question
    // arriving later sees closing_ and is dealt with by Accepted or Add.
    std::lock_guard lock(mu_);
    closing_ = true;
    server = std::move(server_);
    for (auto& [session, list] : pending_) waiting.insert(waiting.end(), list.begin(), list.end());
    // Connections still reading their question are ended; those with a
    // question write their answer and end on their own.
    for (const auto& h : hooks_)
      if (!h->holds) reading.push_back(h->stream);
  }
  // Done without mu_, which Accepted takes. The error code keeps a failed removal from throwing,
  // which would end the program when the destructor is the caller.
  if (server) {
    server->Close();
    server.reset();
    std::error_code ec;
    std::filesystem::remove(base::PathFromText(SocketPath(dir)), ec);
  }
  // Give just stores the answer and posts; the writes and Ended run on the loop's threads while
  // this one waits below.
  for (auto& q : waiting) q->Give({"fallback", "gone"});
  for (auto& s : reading) s->Close();
  std::unique_lock lock(mu_);
  served_.wait(lock, [&] { return hooks_.empty(); });
}

void Desk::Add(const std::shared_ptr<Pendingq>& q) {
  bool closing;
  {
    std::lock_guard lock(mu_);
    // Read under the lock that inserts the question: either Close finds it in the list, or closing
    // is true here and Add answers it. A second answer would be dropped by Give.
    closing = closing_;
    pending_[q->session].push_back(q);
  }
  if (closing) q->Give({"fallback", "gone"});
  Changed();
}

void Desk::Drop(const std::shared_ptr<Pendingq>& q) {
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(q->session);
    if (it != pending_.end()) {
      std::erase(it->second, q);
      // A session leaves the map with its last question, so Question and Pending find no entry for
      // it.
      if (it->second.empty()) pending_.erase(it);
    }
  }
  Changed();
}

void Desk::Accepted(std::shared_ptr<proc::local::Stream> stream) {
  auto hook = std::make_shared<Hook>(std::move(stream));
  {
    // Check and insertion share one lock. Otherwise Close could find no connections and return
    // while a read that uses the desk was just starting.
    std::lock_guard lock(mu_);
    if (closing_) {
      hook->stream->Close();
      return;
    }
    hooks_.insert(hook);
  }
  hook->stream->ReadLine(kMostRead, read_within, [this, hook](std::string line, base::Status why) {
    if (!why) return Ended(hook);
    Asked(hook, std::move(line));
  });
}

// The connection's last step: once the hook has left the set, the desk may go.
void Desk::Ended(const std::shared_ptr<Hook>& hook) {
  // A finished write, a hook going away and a failed read all lead here, and more than one can
  // happen to the same connection.
  if (hook->ended) return;
  hook->ended = true;
  hook->timeout.cancel();
  hook->tick.cancel();
  hook->stream->Close();
  if (hook->q) Drop(hook->q);
  // Notifying with the lock held keeps Close from returning, and the desk from being destroyed,
  // before served_ is done with.
  std::lock_guard lock(mu_);
  hooks_.erase(hook);
  served_.notify_all();
}

// Sets replied before writing, so a timer or drain handler that runs later leaves the connection
// alone. The question stays listed until the write has finished or failed and Ended drops it.
void Desk::Reply(const std::shared_ptr<Hook>& hook, const agents::guard::Answer& a) {
  hook->replied = true;
  hook->timeout.cancel();
  hook->tick.cancel();
  hook->stream->Write(a.Encode() + "\n", write_within, [this, hook](const base::Status&) { Ended(hook); });
}

void Desk::Asked(const std::shared_ptr<Hook>& hook, std::string line) {
  auto ask = Ask::Decode(line);
  // A line that is no usable question is closed without an answer. A pid of 0 is valid and goes to
  // the background rule below, whether or not a phone can hear.
  if (!ask || ask->pid < 0 || ask->guard.risk.empty()) return Ended(hook);

  if (!Settings::Load(dir).on) return Reply(hook, {"fallback", "off"});
  if (ask->pid == 0) return Reply(hook, Background(0, ask->tool, ask->use, ask->dir, ask->guard));
  const std::string session = ask->Session();
  if (!hearable || !hearable()) {
    base::Logf("guard: a %s step of %s: no phone can hear it now (fallback)", ask->guard.risk, session);
    return Reply(hook, {"fallback", "nobody"});
  }

  const Settings settings = Settings::Load(dir);
  auto q = std::make_shared<Pendingq>();
  q->session = session;
  q->dir = ask->dir;
  q->pid = ask->pid;
  q->tool = ask->tool;
  q->use = ask->use;
  Wire& w = q->wire;
  w.at_least = ask->guard.at_least;
  w.command = Shown(ask->command);
  w.fallback = settings.fallback;
  w.files = ask->guard.files;
  w.folder = ask->guard.folder;
  w.more = ask->guard.more;
  w.risk = ask->guard.risk;
  w.since = UnixMs(Now());
  // With a timeout of 1, a since of 1700000000000 gives 1700000060000. This is real minutes for
  // display; the timer below uses the adjustable minute instead.
  w.until = w.since + settings.timeout * 60'000;
  w.what = ask->guard.what;
  // Without a tool-use id, the id is "g" and a hash of the session and arrival time.
  w.id = ask->use.empty() ? "g" + Hex16(session + "|" + std::to_string(w.since)) : ask->use;
  // Every later step runs on the connection's strand; each checks that none
  // before it has replied or ended.
  const std::string id = w.id;
  // The question holds its connection weakly, as the connection holds the question.
  q->heard = [this, weak = std::weak_ptr<Hook>(hook), strand = hook->stream->strand(), id] {
    asio::post(strand, [this, weak, id] {
      auto hook = weak.lock();
      if (!hook || hook->replied || hook->ended) return;
      // Has a value, because heard is called after Give has stored one.
      const agents::guard::Answer a = *hook->q->Given();
      Reply(hook, a);
      base::Logf("guard: %s: %s (%s)", id, a.decision, a.why);
    });
  };
  hook->q = q;
  {
    std::lock_guard lock(mu_);
    // Set before Add, so that Close leaves the stream open for the answer once the question can be
    // found.
    hook->holds = true;
  }
  Add(q);
  base::Logf("guard: %s asks the phone before a %s step (%s)", session, w.risk, w.id);

  // The hook going away ends the wait: whatever else it sends is read and dropped.
  hook->stream->Drain(kMostRead, [this, hook, id] {
    if (hook->replied || hook->ended) return;
    base::Logf("guard: %s: its hook went away", id);
    Ended(hook);
  });
  const int minutes = settings.timeout;
  hook->timeout.expires_after(std::chrono::duration_cast<base::Duration>(minutes * minute));
  hook->timeout.async_wait([this, hook, id, minutes](const boost::system::error_code& ec) {
    // Cancelling gives an error code, but a handler already queued when the timer is cancelled
    // runs without one; the two flags catch that case.
    if (ec || hook->replied || hook->ended) return;
    Reply(hook, {"fallback", "timeout"});
    base::Logf("guard: %s: no answer in %d min", id, minutes);
  });
  Tick(hook);
}

// Turning the guard off answers the questions waiting.
void Desk::Tick(const std::shared_ptr<Hook>& hook) {
  const auto every = off_check > std::chrono::nanoseconds::zero() ? off_check : std::chrono::seconds(2);
  hook->tick.expires_after(std::chrono::duration_cast<base::Duration>(every));
  hook->tick.async_wait([this, hook](const boost::system::error_code& ec) {
    if (ec || hook->replied || hook->ended) return;
    // An answer already given wins over switching off: its reply is on the way to the strand and
    // will cancel this timer.
    if (Settings::Load(dir).on || hook->q->Given()) return Tick(hook);
    Reply(hook, {"fallback", "off"});
    base::Logf("guard: %s: the guard was turned off", hook->q->wire.id);
  });
}

// A folder allowed in the settings gets "allow". Otherwise the hook is told to fall back, and the
// notice records what that means: "ask" when the fallback is "computer", else "deny". Runs on a
// strand or on the thread that calls Checked.
agents::guard::Answer Desk::Background(int64_t pid, const std::string& tool, const std::string& use,
                               const std::string& folder, const Risk& risk) {
  const Settings s = Settings::Load(dir);
  agents::guard::Answer answer{"fallback", "nobody"};
  std::string decision = s.fallback == "computer" ? "ask" : "deny";
  if (s.BackgroundAllowed(folder)) {
    answer = {"allow", "background"};
    decision = "allow";
  }
  Notice n;
  n.at = UnixMs(Now());
  n.decision = decision;
  n.dir = LastPart(folder);
  n.folder = risk.folder;
  n.id = "b" + Hex16(std::to_string(pid) + "|" + use + "|" + std::to_string(n.at));
  n.more = risk.more;
  n.project = ProjectID(folder);
  n.risk = risk.risk;
  n.tool = tool;
  n.tool_name = ToolName(tool);
  n.what = risk.what;
  {
    std::lock_guard lock(mu_);
    notices_.push_back(n);
    // Keeps the newest five: with six stored, the range from begin to end - 5 is the first one.
    if (notices_.size() > kNotices) notices_.erase(notices_.begin(), notices_.end() - kNotices);
    projects_[n.project] = folder;
  }
  base::Logf("guard: a background run's %s step: %s", n.risk, decision);
  if (noticed) noticed(n);
  Changed();
  return answer;
}

std::optional<Wire> Desk::Question(const std::string& session) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(session);
  if (it == pending_.end() || it->second.empty()) return std::nullopt;
  // Add appends, so the front is the oldest question. The caller gets a copy that outlives the
  // lock.
  return it->second.front()->wire;
}

std::vector<Desk::Waiting> Desk::Pending() const {
  std::lock_guard lock(mu_);
  std::vector<Waiting> out;
  for (const auto& [session, list] : pending_)
    if (!list.empty()) out.push_back({session, list.front()->tool, list.front()->wire});
  return out;
}

base::Status Desk::Answer(const std::string& session, const std::string& id, const std::string& decision) {
  if (decision != "allow" && decision != "deny" && decision != "always")
    return base::Fail("Say allow, deny or always.");
  std::shared_ptr<Pendingq> q;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(session);
    if (it != pending_.end())
      for (const auto& p : it->second)
        if (p->wire.id == id) q = p;
  }
  if (!q) return base::Fail(ErrMovedOn());
  if (decision != "always") {
    q->Give({decision, "phone"});
    return base::Ok();
  }
  // The saved rule names one risk and one target, so it can't cover a command with further risky
  // steps.
  if (q->wire.more > 0) return base::Fail("Allow it once: it has more than one risky step.");
  if (NeverForGood().count(q->wire.risk)) return base::Fail("Allow it once: this kind of step is never allowed for good.");
  Settings s = Settings::Load(dir);
  s.Allow(UnixMs(Now()), q->dir, q->wire.risk, q->wire.what);
  if (base::Status saved = s.Save(dir); !saved) base::Logf("guard: always allowing: %v", saved.error());
  q->Give({"allow", "phone"});
  std::vector<std::shared_ptr<Pendingq>> same;
  {
    std::lock_guard lock(mu_);
    // Looks through all sessions: if two agents in one folder wait to delete /t, one "always"
    // releases both.
    for (const auto& [other, list] : pending_)
      for (const auto& p : list)
        if (p != q && p->dir == q->dir && p->wire.risk == q->wire.risk && p->wire.what == q->wire.what &&
            p->wire.more == 0)
          same.push_back(p);
  }
  for (const auto& p : same) p->Give({"allow", "always"});
  return base::Ok();
}

bool Desk::Stop(const std::string& session) {
  // A copy, so that Give runs without mu_ while connections drop their questions from the real
  // list.
  std::vector<std::shared_ptr<Pendingq>> list;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(session);
    if (it != pending_.end()) list = it->second;
  }
  for (const auto& q : list) q->Give({"deny", "stopped"});
  return !list.empty();
}

void Desk::Checked(const std::set<std::string>& live, int64_t before) {
  std::vector<std::shared_ptr<Pendingq>> gathered;
  {
    std::lock_guard lock(mu_);
    for (const auto& [session, list] : pending_) {
      if (live.count(session)) continue;
      // A question with since equal to before is left waiting; it must be strictly older.
      for (const auto& q : list)
        if (q->wire.since < before) gathered.push_back(q);
    }
  }
  for (const auto& q : gathered) {
    Risk r;
    r.folder = q->wire.folder;
    r.more = q->wire.more;
    r.risk = q->wire.risk;
    r.what = q->wire.what;
    q->Give(Background(q->pid, q->tool, q->use, q->dir, r));
  }
}

std::vector<Notice> Desk::Guarded() const {
  const int64_t now_ms = UnixMs(Now());
  const int64_t oldest = now_ms - std::chrono::duration_cast<std::chrono::milliseconds>(kNoticeAge).count();
  std::lock_guard lock(mu_);
  std::vector<Notice> out;
  for (const Notice& n : notices_)
    if (n.at >= oldest) out.push_back(n);
  return out;
}

std::string Desk::Project(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = projects_.find(key);
  // An unknown key gives an empty string. Folders are learned in Background and kept after their
  // notices are gone.
  return it == projects_.end() ? "" : it->second;
}

}  // namespace quillmere::agents::guard

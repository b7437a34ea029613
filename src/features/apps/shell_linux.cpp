/*
 * Carries questions and actions to the GNOME Shell extension over D-Bus and reads its JSON
 * replies. A listing or an action goes through Call, which refuses at once while the shell is
 * known to be silent, then Ask, which queues it on a Conn and blocks on a Pending until the
 * connection's thread fills it in. Once started, that thread alone uses the bus, and signals reach
 * the three queues from it. The first call that needs a connection opens it, and a call that finds
 * it closed replaces it.
 */
#include "features/apps/shell_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "core/base/files.h"
#include "core/base/format.h"
#include "features/apps/answers.h"
#include "features/apps/shell.h"
#include "platform/linux/desktop/desktop.h"
#include "platform/linux/desktop/no_answer_linux.h"

namespace quillmere::apps {

namespace {

constexpr const char* kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";

// The bus error's name behind a failed call.
struct BusErrorDetail : base::ErrorDetail {
  explicit BusErrorDetail(std::string name) : name(std::move(name)) {}
  std::string name;
};

// Falls back to the error's name when there is no message, so the text is not blank. The name also
// travels as the detail that Unanswered and Act decide by.
base::Error BusError(const sdbus::Error& e) {
  const std::string& text = e.getMessage().empty() ? e.getName() : e.getMessage();
  return base::Error(text).WithDetail(std::make_shared<BusErrorDetail>(e.getName()));
}

// A call the shell gave no answer to, as the bus names one.
base::Error NoAnswerError(std::string text) {
  return base::Error(std::move(text)).WithDetail(std::make_shared<BusErrorDetail>("org.freedesktop.DBus.Error.NoReply"));
}

// True only for a failure whose bus error name counts as no answer. A value, an unreadable reply
// and the closing of the connection carry no such name, so they do not make the shell quiet.
bool Unanswered(const base::Result<std::string>& v) {
  const auto* bus = v ? nullptr : v.error().As<BusErrorDetail>();
  return bus != nullptr && desktop::NoAnswer(bus->name);
}

// One answer, given once by the loop or by the connection's end.
bool Unanswered(const base::Result<std::string>& v);

// Shared by the waiting caller and the connection's thread, so a caller that gives up can leave
// and a late answer still has a place to land.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Result<std::string> value = base::Fail("no answer");
  // Told, once given, whether the shell answered (on the connection's thread).
  std::function<void(bool)> heard;

  void Give(base::Result<std::string> v) {
    std::function<void(bool)> tell;
    bool answered = false;
    {
      std::lock_guard lock(mu);
      // A later answer is dropped, so value cannot change once a caller has seen done.
      if (done) return;
      value = std::move(v);
      done = true;
      cv.notify_all();
      tell = std::move(heard);
      answered = !Unanswered(value);
    }
    // Runs with mu released, because the callback takes a lock of the shell's own.
    if (tell) tell(answered);
  }
};

// Reads the reply into the one text the caller gets.
using ReplyReader = std::function<base::Result<std::string>(sdbus::MethodReply&)>;

// Accepts exactly one string: the type is checked before the read, and again after it, where a
// further argument would show. At the end of the message the type may be empty or a lone NUL
// character, and both pass.
base::Result<std::string> OneText(sdbus::MethodReply& reply) {
  std::string type, contents;
  reply.peekType(type, contents);
  if (type != "s") return base::Fail("the shell's answer is not one text");
  std::string text;
  reply >> text;
  reply.peekType(type, contents);
  if (!type.empty() && type[0] != '\0') return base::Fail("the shell's answer is not one text");
  return text;
}

}  // namespace

// A connection with the one thread that drives it: every use of the bus
// after the set-up happens there, calls queued to it from any task.
struct ExtensionShell::Conn {
  std::unique_ptr<sdbus::IConnection> bus;
  std::unique_ptr<sdbus::IProxy> shell, daemon;
  sdbus::Slot match;
  int wake = -1;
  // Set by the loop when it ends; from then on Send refuses calls and Bus makes a new connection.
  std::atomic<bool> closed{false};
  std::thread loop;

  std::mutex mu;  // over tasks, pending, stopping
  std::deque<std::function<void()>> tasks;
  std::set<std::shared_ptr<Pending>> pending;
  bool stopping = false;

  // The loop is joined first, as it uses the proxies and fails the pending calls on its way out.
  // The match and the proxies then go before the bus they were made on, and wake is closed once no
  // thread polls it. The loop's own thread must not run this, since it cannot join itself.
  ~Conn() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    Wake();
    if (loop.joinable()) loop.join();
    match.reset();
    shell.reset();
    daemon.reset();
    bus.reset();
    if (wake >= 0) ::close(wake);
  }

  void Wake() const {
    if (wake < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Queues a call; its answer comes through the returned Pending.
  std::shared_ptr<Pending> Send(sdbus::IProxy* proxy, std::string iface, std::string method,
                                std::function<void(sdbus::MethodCall&)> args, ReplyReader read,
                                base::Duration deadline, std::function<void(bool)> heard = nullptr) {
    auto p = std::make_shared<Pending>();
    p->heard = std::move(heard);
    {
      std::lock_guard lock(mu);
      // Checked under mu, which Run takes after setting closed to collect what is pending. A call
      // is either refused here or in the set that Run fails, so no caller is forgotten.
      if (stopping || closed) {
        p->Give(base::Fail("the session bus closed"));
        return p;
      }
      pending.insert(p);
      tasks.push_back([this, proxy, iface, method, args = std::move(args), read = std::move(read), deadline, p] {
        try {
          auto call = proxy->createMethodCall(iface, method);
          if (args) args(call);
          const auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline).count();
          proxy->callMethod(
              call,
              [this, read, p](sdbus::MethodReply& reply, const sdbus::Error* error) {
                if (error != nullptr) {
                  Done(p, base::Fail(BusError(*error)));
                  return;
                }
                // A reply of an unexpected type can make the reader throw; caught here, that fails
                // this one call and does not escape into the loop.
                try {
                  Done(p, read(reply));
                } catch (const sdbus::Error& e) {
                  Done(p, base::Fail(BusError(e)));
                }
              },
              uint64_t(us));
        } catch (const sdbus::Error& e) {
          // A call that could not be built or sent gets its answer here, as no reply will come.
          Done(p, base::Fail(BusError(e)));
        }
      });
    }
    Wake();
    return p;
  }

  void Done(const std::shared_ptr<Pending>& p, base::Result<std::string> v) {
    {
      std::lock_guard lock(mu);
      pending.erase(p);
    }
    p->Give(std::move(v));
  }

  void Run() {
    for (;;) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        // Swapped out so the tasks run without mu: a call that fails on the spot goes to Done,
        // which takes mu itself and would deadlock.
        now.swap(tasks);
      }
      for (auto& t : now) t();
      try {
        // Drained completely, since poll watches only the socket and not messages the library has
        // already read. The poll data is fetched afterwards because processing can change it.
        while (bus->processPendingRequest()) {
        }
        const auto poll_data = bus->getEventLoopPollData();
        int timeout = -1;
        if (poll_data.timeout_usec != UINT64_MAX) {
          timespec ts{};
          ::clock_gettime(CLOCK_MONOTONIC, &ts);
          const uint64_t now_us = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
          // The bus gives an absolute monotonic time and poll wants milliseconds from now, rounded
          // up: 250 us ahead gives (250 + 999) / 1000 = 1 ms, where rounding down would spin at 0.
          // A time already past gives 0; with no timeout the -1 stays and poll waits for an event.
          timeout = poll_data.timeout_usec <= now_us ? 0 : int((poll_data.timeout_usec - now_us + 999) / 1000);
        }
        pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
          uint64_t n = 0;
          (void)!::read(wake, &n, sizeof n);
        }
      } catch (const sdbus::Error&) {
        break;  // the bus went away
      }
    }
    closed = true;
    std::set<std::shared_ptr<Pending>> left;
    {
      std::lock_guard lock(mu);
      left.swap(pending);
      // Queued tasks are dropped unrun; their callers are in the set just taken and get the error
      // below.
      tasks.clear();
    }
    for (const auto& p : left) p->Give(base::Fail("the session bus closed"));
  }
};

ExtensionShell::ExtensionShell(Connector connect, Options options)
    : connect_(std::move(connect)), options_(std::move(options)) {}

ExtensionShell::~ExtensionShell() {
  // Declared outside the lock so the connection ends after mu_ is released but while the other
  // members still exist: the ending loop may still push to a queue or run Probe's callback.
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn.swap(conn_);
  }
}

// Holds mu_ throughout, so callers arriving together share one connection. conn_ is set only after
// each step has succeeded; after a failure the next call starts afresh.
base::Result<std::shared_ptr<ExtensionShell::Conn>> ExtensionShell::Bus() {
  std::lock_guard lock(mu_);
  if (conn_ && !conn_->closed) return conn_;
  conn_.reset();
  auto bus = connect_();
  if (!bus) return base::Fail(bus.error());
  auto c = std::make_shared<Conn>();
  c->bus = std::move(*bus);
  try {
    // Set up before the loop starts, while this thread is the bus's only user. A signal other than
    // the two named ones counts as a general change.
    c->match = c->bus->addMatch(base::Sprintf("type='signal',path='%s',interface='%s'", kExtensionPath,
                                              kExtensionInterface),
                                [this](sdbus::Message& m) {
                                  const std::string member = m.getMemberName();
                                  if (member == "FocusChanged") {
                                    focused_.Push(0);
                                  } else if (member == "FrontChanged") {
                                    front_.Push(0);
                                  } else {
                                    changed_.Push(0);
                                  }
                                });
    c->shell = sdbus::createProxy(*c->bus, kExtensionName, kExtensionPath);
    c->daemon = sdbus::createProxy(*c->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  } catch (const sdbus::Error& e) {
    return base::Fail(BusError(e));
  }
  c->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake < 0) return base::Fail(base::Error::FromErrno(errno, "eventfd"));
  // The thread gets a plain pointer: a shared one would keep the connection alive from inside its
  // own loop.
  c->loop = std::thread([raw = c.get()] { raw->Run(); });
  conn_ = c;
  return c;
}

base::Result<std::string> ExtensionShell::Call(const std::string& method,
                                               std::function<void(sdbus::MethodCall&)> args) {
  // A shell that let a call pass unanswered fails the calls at once while
  // one question in the background asks whether it answers again, so a
  // phone's asks never queue up behind a shell that stopped answering.
  bool quiet = false, probe = false;
  {
    std::lock_guard lock(quiet_mu_);
    quiet = quiet_;
    // The exchange runs only when quiet and lets one caller start the probe; the others just fail.
    probe = quiet_ && !std::exchange(probing_, true);
  }
  // quiet_mu_ must be free here: if no connection can be made, Probe runs its callback on this
  // thread, and the callback locks it.
  if (probe) Probe();
  if (quiet) return base::Fail(NoAnswerError(kNotAnswering));
  auto answer = Ask(method, std::move(args));
  std::lock_guard lock(quiet_mu_);
  quiet_ = Unanswered(answer);
  return answer;
}

void ExtensionShell::Probe() {
  // An error reply also ends the quiet, as long as it is not itself a no-answer error. Without an
  // answer only probing_ is cleared, so the next call asks again.
  auto heard = [this](bool answered) {
    std::lock_guard lock(quiet_mu_);
    probing_ = false;
    if (answered) quiet_ = false;
  };
  auto c = Bus();
  if (!c) return heard(false);
  (void)(*c)->Send((*c)->shell.get(), kExtensionInterface, "Focus", nullptr, OneText, options_.deadline, heard);
}

base::Result<std::string> ExtensionShell::Ask(const std::string& method, std::function<void(sdbus::MethodCall&)> args) {
  auto c = Bus();
  if (!c) return base::Fail(c.error());
  // Holding c through the wait keeps this connection alive even if another call replaces it
  // meanwhile.
  auto p = (*c)->Send((*c)->shell.get(), kExtensionInterface, method, std::move(args), OneText, options_.deadline);
  std::unique_lock lock(p->mu);
  // The bus gives up at the deadline; the wait's margin only covers a loop that is slow to say so.
  if (!p->cv.wait_for(lock, options_.deadline + std::chrono::seconds(1), [&] { return p->done; })) {
    return base::Fail(NoAnswerError(base::Sprintf("%s: no answer in time", method)));
  }
  return p->value;
}

// Asks the bus daemon, bypassing Call and its quiet state, so a silent shell that still owns its
// name counts as available. No connection, an error and a late answer all give false.
bool ExtensionShell::Available() {
  auto c = Bus();
  if (!c) return false;
  auto p = (*c)->Send(
      (*c)->daemon.get(), "org.freedesktop.DBus", "NameHasOwner",
      [](sdbus::MethodCall& call) { call << std::string(kExtensionName); },
      [](sdbus::MethodReply& reply) -> base::Result<std::string> {
        bool has = false;
        reply >> has;
        return has ? std::string("yes") : std::string();
      },
      options_.deadline);
  std::unique_lock lock(p->mu);
  if (!p->cv.wait_for(lock, options_.deadline + std::chrono::seconds(1), [&] { return p->done; })) return false;
  return p->value && !p->value->empty();
}

base::Result<std::vector<InstalledApp>> ExtensionShell::Installed() {
  auto text = Call("Apps", nullptr);
  if (!text) return base::Fail(text.error());
  return ReadInstalled(*text);
}

base::Result<std::vector<RunningApp>> ExtensionShell::Running() {
  auto text = Call("Running", nullptr);
  if (!text) return base::Fail(text.error());
  return ReadRunning(*text);
}

base::Result<Windows> ExtensionShell::ListWindows() {
  auto text = Call("Windows", nullptr);
  if (!text) return base::Fail(text.error());
  return ReadWindows(*text);
}

base::Result<Focus> ExtensionShell::Focus() {
  auto text = Call("Focus", nullptr);
  if (!text) return base::Fail(text.error());
  return ReadFocus(*text);
}

Result ExtensionShell::Act(const std::string& method, std::function<void(sdbus::MethodCall&)> args) {
  auto text = Call(method, std::move(args));
  base::Result<Result> r = text ? ReadResult(*text) : base::Result<Result>(base::Fail(text.error()));
  if (r) return *r;
  // A missing extension and a silent shell give the user the same sentence; other failures, such
  // as a reply that ReadResult rejects, keep their own message.
  const auto* bus = r.error().As<BusErrorDetail>();
  if (bus != nullptr && (bus->name == kServiceUnknown || desktop::NoAnswer(bus->name))) {
    return Result{false, kNotAnswering, {}, ""};
  }
  return Result{false, r.error().message(), {}, ""};
}

Result ExtensionShell::AppAction(const std::string& op, const std::string& id, int64_t n, const std::string& title) {
  // Captured by value because the connection's thread fills in the call, perhaps after the caller
  // has timed out and its strings are gone.
  return Act("AppAction", [op, id, n, title](sdbus::MethodCall& call) {
    // Clamped to the 32 bits the extension's argument has: 3000000000 becomes 2147483647, where a
    // plain cast would wrap to -1294967296.
    const int32_t number = n < INT32_MIN ? INT32_MIN : n > INT32_MAX ? INT32_MAX : int32_t(n);
    call << op << id << number << title;
  });
}

Result ExtensionShell::WindowAction(const std::string& op, uint64_t id) {
  return Act("WindowAction", [op, id](sdbus::MethodCall& call) { call << op << id; });
}

std::vector<base::Bytes> ExtensionShell::IconPNGs(const std::vector<std::string>& /*ids*/,
                                                  const std::vector<std::string>& paths) {
  std::call_once(icons_once_, [this] { icons_ = NewIcons(options_.env); });
  std::vector<base::Bytes> out(paths.size());
  std::vector<std::string> files;
  // The slot each found file belongs to. With three paths and the second unreadable, at is {0, 2}
  // and the second drawing goes to out[2]; slots without a picture stay empty.
  std::vector<size_t> at;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto entry = base::ReadFile(paths[i]);
    if (!entry) continue;
    std::string file = icons_.Find(DesktopEntryIcon(*entry));
    if (file.empty()) continue;
    files.push_back(std::move(file));
    at.push_back(i);
  }
  auto drawn = Rasterize(options_.env, files);
  for (size_t k = 0; k < at.size() && k < drawn.size(); ++k) out[at[k]] = std::move(drawn[k]);
  return out;
}

std::unique_ptr<Shell> NewSystemShell(std::shared_ptr<desktop::Desktop> desktop) {
  if (!desktop) return nullptr;
  ExtensionShell::Options options;
  options.env = desktop->AppEnv();
  // Held weakly so the shell does not keep the desktop alive; connecting after it is gone fails
  // with an error.
  std::weak_ptr<desktop::Desktop> weak = desktop;
  return std::make_unique<ExtensionShell>(
      [weak]() -> base::Result<std::unique_ptr<sdbus::IConnection>> {
        auto d = weak.lock();
        if (!d) return base::Fail("the desktop session ended");
        return d->Connect();
      },
      std::move(options));
}

}  // namespace quillmere::apps

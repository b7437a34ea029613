#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>

#include "core/base/format.h"
#include "core/base/log.h"
#include "core/base/service.h"
#include "platform/linux/desktop/bus_loop_linux.h"
#include "platform/linux/desktop/clipboard.h"
#include "platform/linux/desktop/desktop.h"

namespace quillmere::desktop {

namespace {

constexpr const char* kRd = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRdPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";

std::string Message(const sdbus::Error& e) { return e.getMessage().empty() ? e.getName() : e.getMessage(); }

// Reads fd to its end, at most `most` bytes, within the time.
base::Result<std::string> ReadAll(int fd, size_t most, base::Duration within) {
  const auto until = base::Clock::now() + within;
  std::string out;
  char buf[16384];
  while (out.size() < most) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now()).count();
    if (left <= 0) return base::Fail("reading the clipboard: timed out");
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::Error::FromErrno(errno, "poll"));
    if (r == 0) continue;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, most - out.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "read"));
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Holds SIGPIPE for this thread while it lives: an app that stops reading a
// paste half way leaves a pipe whose writes would raise it and end the whole
// process. One raised meanwhile is taken back before the signal is let through.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~PipeSignalHeld() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{0, 0};
      while (sigtimedwait(&set_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t set_{}, old_{};
  bool was_pending_ = false;
};

// Writes all of data to fd within the time. The descriptor is made
// non-blocking first: a write larger than the room left in the pipe would
// otherwise wait for the app to read, past the time and for ever.
base::Status WriteAll(int fd, std::string_view data, base::Duration within) {
  const auto until = base::Clock::now() + within;
  if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Fail(base::Error::FromErrno(errno, "fcntl"));
  }
  const PipeSignalHeld held;
  while (!data.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now()).count();
    if (left <= 0) return base::Fail("writing the clipboard: timed out");
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::Error::FromErrno(errno, "poll"));
    if (r == 0) continue;
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "write"));
    data.remove_prefix(size_t(n));
  }
  return base::Ok();
}

// "mime-types": a list of strings, or one list of strings inside a list or a
// structure (Mutter sends "(as)").
std::vector<std::string> Types(const std::map<std::string, sdbus::Variant>& options) {
  auto it = options.find("mime-types");
  if (it == options.end()) return {};
  try {
    if (it->second.containsValueOfType<std::vector<std::string>>()) return it->second.get<std::vector<std::string>>();
    if (it->second.containsValueOfType<std::vector<std::vector<std::string>>>()) {
      auto v = it->second.get<std::vector<std::vector<std::string>>>();
      if (v.size() == 1) return v[0];
    }
    if (it->second.containsValueOfType<sdbus::Struct<std::vector<std::string>>>()) {
      return std::get<0>(it->second.get<sdbus::Struct<std::vector<std::string>>>());
    }
  } catch (const sdbus::Error&) {
  }
  return {};
}

}  // namespace

// One open remote-desktop session: its connection, its object, the worker
// that handles its signals in order, off the bus's own thread, and two lanes
// for the steps that wait on other programs: reading what was copied, and
// serving an app's paste. Each lane takes its steps one at a time, so an app
// slow to take a paste never holds up reading a new copy, nor the other way.
struct Clipboard::Session {
  std::unique_ptr<sdbus::IConnection> conn;
  std::unique_ptr<sdbus::IProxy> rd, obj, bus;
  std::unique_ptr<BusLoop> loop;
  base::Context end = base::Context::Background().Child();

  struct Event {
    enum Kind { kOwner, kTransfer, kClosed };
    explicit Event(Kind k) : kind(k) {}
    Kind kind;
    bool ours = false;
    std::vector<std::string> types{};
    std::string type{};
    uint32_t serial = 0;
  };
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Event> events;
  std::thread worker;
  base::Service reads, transfers;

  void Push(Event e) {
    {
      std::lock_guard lock(qmu);
      events.push_back(std::move(e));
    }
    qcv.notify_one();
  }
  // Ends the worker and the bus's thread; from any thread but theirs.
  void Finish() {
    end.Cancel();
    qcv.notify_all();
    if (worker.joinable()) worker.join();
    reads.Stop();
    transfers.Stop();
    loop.reset();
    bus.reset();
    obj.reset();
    rd.reset();
    conn.reset();
  }
};

Clipboard::Clipboard(std::shared_ptr<Desktop> d, ClipboardConfig config)
    : Clipboard([d] { return d->Connect(); }, config) {}

Clipboard::Clipboard(Connector connect, ClipboardConfig config) : connect_(std::move(connect)), cfg_(config) {}

Clipboard::~Clipboard() { Stop(); }

void Clipboard::Start() {
  if (loop_.joinable()) return;
  loop_ = std::thread([this] { Loop(); });
}

void Clipboard::Stop() {
  stop_.Cancel();
  {
    std::lock_guard lock(mu_);  // a Type waiting for its paste ends
  }
  transferred_.notify_all();
  if (loop_.joinable()) loop_.join();
  CloseSession();
}

void Clipboard::Loop() {
  base::Duration wait = cfg_.first_wait;
  while (!stop_.Done()) {
    auto s = OpenSession();
    if (!s) {
      base::Logf("clipboard: %v; trying again in %s", s.error(), base::FormatDuration(wait));
    } else {
      base::Log("clipboard: following the desktop's clipboard");
      while ((*s)->end.SleepFor(std::chrono::hours(1))) {
      }
      CloseSession();
      (*s)->Finish();
      if (stop_.Done()) return;
      base::Log("clipboard: the session ended; opening it again");
      wait = cfg_.first_wait;
    }
    if (!stop_.SleepFor(wait)) return;
    wait = std::min(wait * 2, cfg_.most_wait);
  }
}

base::Result<std::shared_ptr<Clipboard::Session>> Clipboard::OpenSession() {
  auto c = connect_();
  if (!c) return base::Fail(c.error());
  auto s = std::make_shared<Session>();
  s->conn = std::move(*c);
  s->end = stop_.Child();
  Session* raw = s.get();
  const char* step = "remote desktop session";
  try {
    s->rd = sdbus::createProxy(*s->conn, kRd, kRdPath);
    sdbus::ObjectPath path;
    s->rd->callMethod("CreateSession").onInterface(kRd).withTimeout(cfg_.call_limit).storeResultsTo(path);
    step = "start";
    s->obj = sdbus::createProxy(*s->conn, kRd, path);
    s->obj->uponSignal("SelectionOwnerChanged")
        .onInterface(kRdSession)
        .call([raw](const std::map<std::string, sdbus::Variant>& options) {
          Session::Event e(Session::Event::kOwner);
          if (auto it = options.find("session-is-owner"); it != options.end() && it->second.containsValueOfType<bool>()) {
            e.ours = it->second.get<bool>();
          }
          e.types = Types(options);
          raw->Push(std::move(e));
        });
    s->obj->uponSignal("SelectionTransfer").onInterface(kRdSession).call([raw](const std::string& type, uint32_t serial) {
      Session::Event e(Session::Event::kTransfer);
      e.type = type;
      e.serial = serial;
      raw->Push(std::move(e));
    });
    s->obj->uponSignal("Closed").onInterface(kRdSession).call([raw] { raw->Push(Session::Event(Session::Event::kClosed)); });
    s->obj->finishRegistration();
    s->bus = sdbus::createProxy(*s->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    s->bus->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([raw](const std::string& name, const std::string&, const std::string&) {
          if (name == kRd) raw->Push(Session::Event(Session::Event::kClosed));
        });
    s->bus->finishRegistration();
    // A bus that goes away ends the session like its own end does.
    s->loop = std::make_unique<BusLoop>(*s->conn, "clipboard", [raw] { raw->Push(Session::Event(Session::Event::kClosed)); });
    s->obj->callMethod("Start").onInterface(kRdSession).withTimeout(cfg_.call_limit);
    step = "enable clipboard";
    s->obj->callMethod("EnableClipboard")
        .onInterface(kRdSession)
        .withTimeout(cfg_.call_limit)
        .withArguments(std::map<std::string, sdbus::Variant>{});
  } catch (const sdbus::Error& e) {
    if (s->obj) {
      try {
        s->obj->callMethod("Stop").onInterface(kRdSession).dontExpectReply();
      } catch (const sdbus::Error&) {
      }
    }
    s->Finish();
    return base::Failf("%s: %s", step, Message(e));
  }
  const auto keys_from = Desktop::PrimeKeyboard(*s->obj);
  {
    std::lock_guard lock(mu_);
    session_ = s;
    keys_from_ = keys_from;
  }
  s->worker = std::thread([this, s] { Work(s); });
  return s;
}

void Clipboard::CloseSession() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = std::move(session_);
  }
  if (!s) return;
  if (!s->end.Done()) {
    try {
      s->obj->callMethod("Stop").onInterface(kRdSession).withTimeout(cfg_.call_limit);
    } catch (const sdbus::Error&) {
    }
  }
  s->Finish();
}

void Clipboard::Work(std::shared_ptr<Session> s) {
  std::deque<std::pair<base::Clock::time_point, uint64_t>> settles;
  while (!s->end.Done()) {
    std::optional<Session::Event> e;
    {
      std::unique_lock lock(s->qmu);
      auto ready = [&] { return s->end.Done() || !s->events.empty(); };
      if (settles.empty()) {
        s->qcv.wait(lock, ready);
      } else {
        s->qcv.wait_until(lock, settles.front().first, ready);
      }
      if (s->end.Done()) break;
      if (!s->events.empty()) {
        e = std::move(s->events.front());
        s->events.pop_front();
      }
    }
    if (!e) {
      if (settles.empty() || base::Clock::now() < settles.front().first) continue;
      const uint64_t change = settles.front().second;
      settles.pop_front();
      std::optional<CopyFollower::Read> read;
      {
        std::lock_guard lock(mu_);
        read = copies_.Settled(change);
      }
      if (read) s->reads.Work([this, read = *read](std::stop_token) { ReadCopy(read); });
      continue;
    }
    switch (e->kind) {
      case Session::Event::kOwner: {
        {
          std::lock_guard lock(mu_);
          if (e->ours) ++ours_;
          if (auto n = copies_.OwnerChanged(e->ours, std::move(e->types))) {
            settles.emplace_back(base::Clock::now() + cfg_.settle, *n);
          }
        }
        transferred_.notify_all();
        break;
      }
      case Session::Event::kTransfer:
        s->transfers.Work([this, raw = s.get(), type = std::move(e->type), serial = e->serial](std::stop_token) {
          Transfer(*raw, type, serial);
        });
        break;
      case Session::Event::kClosed:
        s->end.Cancel();
        break;
    }
  }
  std::lock_guard lock(mu_);
  if (session_ == s) session_.reset();
  s->end.Cancel();
}

void Clipboard::ReadCopy(const CopyFollower::Read& read) {
  std::lock_guard one(read_mu_);
  auto text = Text(read.type);
  if (!text) {
    base::Logf("clipboard: reading what was copied: %v", text.error());
    return;
  }
  bool report;
  {
    std::lock_guard lock(mu_);
    report = copies_.Got(read, *text, base::Clock::now());
  }
  if (report && on_copy) on_copy(*text);
}

void Clipboard::Transfer(Session& s, const std::string& type, uint32_t serial) {
  std::string data;
  {
    std::lock_guard lock(mu_);
    auto it = owned_.find(type);
    if (it == owned_.end() && !owned_.empty()) it = owned_.begin();
    if (it != owned_.end()) data = it->second;
  }
  try {
    sdbus::UnixFd fd;
    s.obj->callMethod("SelectionWrite")
        .onInterface(kRdSession)
        .withTimeout(cfg_.call_limit)
        .withArguments(serial)
        .storeResultsTo(fd);
    const bool ok = fd.get() >= 0 && WriteAll(fd.get(), data, cfg_.io_limit).has_value();
    fd.reset();
    s.obj->callMethod("SelectionWriteDone").onInterface(kRdSession).withTimeout(cfg_.call_limit).withArguments(serial, ok);
  } catch (const sdbus::Error& err) {
    base::Logf("clipboard: pasting: %s", Message(err));
  }
  {
    std::lock_guard lock(mu_);
    ++transfers_;
    served_ = base::Clock::now();
  }
  transferred_.notify_all();
}

std::pair<std::string, bool> Clipboard::State() {
  std::lock_guard lock(mu_);
  return {copies_.known, copies_.ours};
}

bool Clipboard::Open() {
  std::lock_guard lock(mu_);
  return session_ != nullptr;
}

base::Status Clipboard::Set(const std::string& text) {
  std::map<std::string, std::string> data;
  for (const auto& t : kTextTypes) data[t] = text;
  return SetTypes(std::move(data));
}

base::Status Clipboard::SetTypes(std::map<std::string, std::string> data) {
  std::lock_guard lock(mu_);
  if (!session_) return base::Fail("no clipboard session");
  std::vector<std::string> types;
  // The text types in their order of preference, then any others.
  for (const auto& t : kTextTypes) {
    if (data.count(t)) types.push_back(t);
  }
  for (const auto& [t, _] : data) {
    if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
  }
  copies_.known = data.count(kTextTypes[0]) ? data[kTextTypes[0]] : std::string();
  owned_ = std::move(data);
  copies_.SetByUs();
  try {
    session_->obj->callMethod("SetSelection")
        .onInterface(kRdSession)
        .withTimeout(cfg_.call_limit)
        .withArguments(std::map<std::string, sdbus::Variant>{{"mime-types", sdbus::Variant(types)}});
  } catch (const sdbus::Error& e) {
    return base::Fail(Message(e));
  }
  return base::Ok();
}

base::Result<std::string> Clipboard::Data(const std::string& type) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = session_;
  }
  if (!s) return base::Fail("no clipboard session");
  sdbus::UnixFd fd;
  try {
    s->obj->callMethod("SelectionRead").onInterface(kRdSession).withTimeout(cfg_.call_limit).withArguments(type).storeResultsTo(fd);
  } catch (const sdbus::Error& e) {
    return base::Fail(Message(e));
  }
  if (fd.get() < 0) return base::Fail("no clipboard data");
  return ReadAll(fd.get(), 1000001, cfg_.io_limit);
}

base::Result<std::string> Clipboard::Text(const std::string& type) {
  auto data = Data(type);
  if (!data) return data;
  return CleanCopiedText(std::move(*data));
}

base::Status Clipboard::Tap(const std::vector<uint32_t>& keys) {
  std::shared_ptr<Session> s;
  base::Clock::time_point from;
  {
    std::lock_guard lock(mu_);
    s = session_;
    from = keys_from_;
  }
  if (!s) return base::Fail("no clipboard session");
  Desktop::WaitDevices(from);
  // Keys go without waiting for the compositor's answers, as the screen's do; the bus keeps their order.
  try {
    for (uint32_t k : keys) {
      s->obj->callMethod("NotifyKeyboardKeycode").onInterface(kRdSession).withArguments(k, true).dontExpectReply();
    }
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      s->obj->callMethod("NotifyKeyboardKeycode").onInterface(kRdSession).withArguments(*it, false).dontExpectReply();
    }
  } catch (const sdbus::Error& e) {
    return base::Fail(Message(e));
  }
  return base::Ok();
}

base::Status Clipboard::Paste(bool terminal) {
  return Tap(terminal ? std::vector<uint32_t>{29, 42, 47} : std::vector<uint32_t>{29, 47});
}

base::Status Clipboard::Return() { return Tap({28}); }

base::Status Clipboard::Type(const std::string& text) {
  uint64_t owned_before;
  base::Clock::time_point served;
  {
    std::lock_guard lock(mu_);
    owned_before = ours_;
    served = served_;
  }
  // The app may still be reading the last paste: a new owner now would make
  // it drop that read, and the characters with it.
  if (const auto wait = served + cfg_.type_settle - base::Clock::now(); wait > base::Duration(0)) {
    if (!stop_.SleepFor(wait)) return base::Fail("the clipboard stopped");
  }
  if (base::Status st = Set(text); !st) return st;
  // The paste keys go once the compositor has made this program the owner and
  // the apps had a moment to hear of it: an app that reads the old owner's
  // offer drops that read when the new one comes.
  {
    std::unique_lock lock(mu_);
    transferred_.wait_for(lock, cfg_.io_limit, [&] { return ours_ != owned_before || stop_.Done(); });
  }
  if (!stop_.SleepFor(cfg_.type_settle)) return base::Fail("the clipboard stopped");
  uint64_t before;
  {
    std::lock_guard lock(mu_);
    before = transfers_;
  }
  if (base::Status st = Paste(false); !st) return st;
  {
    std::unique_lock lock(mu_);
    transferred_.wait_for(lock, cfg_.io_limit, [&] { return transfers_ != before || stop_.Done(); });
  }
  // The app reads the text from the compositor after it was written and puts
  // it in only then, while keys typed meanwhile reach it at once: the next
  // key waits until the app had the time to take it in.
  if (!stop_.SleepFor(cfg_.type_settle)) return base::Fail("the clipboard stopped");
  return base::Ok();
}

}  // namespace quillmere::desktop

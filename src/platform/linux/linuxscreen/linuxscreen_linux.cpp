#include "platform/linux/linuxscreen/linuxscreen.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/base/event.h"
#include "core/base/format.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "host/input/keys.h"
#include "platform/linux/desktop/bus_loop_linux.h"
#include "platform/linux/desktop/keysyms.h"
#include "platform/linux/desktop/no_answer_linux.h"
#include "platform/linux/linuxscreen/bus_linux.h"
#include "platform/linux/linuxscreen/capture_linux.h"
#include "platform/linux/linuxscreen/frames_linux.h"
#include "platform/linux/linuxscreen/monitors.h"
#include "platform/linux/linuxscreen/pointer_linux.h"
#include "platform/linux/linuxscreen/slot.h"
#include "platform/linux/vscreen/encoder.h"
#include "platform/linux/vscreen/picture.h"

namespace quillmere::linuxscreen {

namespace {

constexpr const char* kRd = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kSc = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr uint32_t kCursorMetadata = 2;

// A failed call of a step: one the compositor never answered is the desktop not answering.
base::Error StepFailed(const char* step, const sdbus::Error& e) {
  const std::string text = base::Sprintf("%s: %s", step, Message(e));
  return desktop::NoAnswer(e) ? base::Error::WithCause(text, host::screen::ErrNoDesktop()) : base::Error(text);
}

// What the screen and its sessions share.
struct Shared {
  std::shared_ptr<desktop::Desktop> desk;
  Config cfg;
  // Done when the desktop stops or the screen goes: a session being made
  // gives up its waits at once.
  base::Context stop = base::Context::Background();
  std::mutex mu;
  host::screen::Events events;
  // The monitor the sessions record (empty: the primary) and its size in
  // pixels (none yet: the desktop's); each change ends the sessions that
  // record another, so the next one records this.
  std::string shown;
  std::optional<host::screen::Pixels> size;
  uint64_t shows = 0;
  // The encoder readied for a phone that is linking, which its stream takes.
  std::shared_ptr<vscreen::SpareEncoder> spare;
  // Whether the compositor answered the last call it was asked: a session
  // ends without waiting for one that doesn't.
  std::atomic<bool> answering{true};
  // Notes what a call's end says of the compositor.
  void Heard(const sdbus::Error* e) { answering = e == nullptr || !desktop::NoAnswer(*e); }
};

// The plan of a stream of these options on the monitor shown now, and its
// encoder's settings; HEVC only when want_hevc and the options ask it.
StreamPlan Plan(Shared& shared, const host::video::Options& options, bool want_hevc) {
  host::screen::Pixels size;
  {
    std::lock_guard lock(shared.mu);
    size = shared.size.value_or(host::screen::Pixels{shared.desk->Width(), shared.desk->Height()});
  }
  StreamPlan plan;
  plan.pointer = options.pointer;
  const bool hevc = want_hevc && options.hevc;
  plan.max_pixels = hevc ? options.max_pixels : options.H264Pixels();
  const host::screen::Pixels fit = vscreen::FitPixels(size.w & ~1, size.h & ~1, plan.max_pixels);
  plan.enc = {.w = fit.w,
              .h = fit.h,
              .fps = options.fps > 0 ? std::clamp(options.fps, 15, 120) : shared.desk->Hz(),
              .kbps = std::max(0, options.bitrate_kbps),
              .key_every = std::max(0, options.key_every),
              .threads = std::max(0, options.threads),
              .hevc = hevc};
  return plan;
}

// One recording session: Mutter's remote desktop and screen cast sessions on
// a bus connection of their own, the cast's stream, its encoded streams one
// at a time, and the input it sends to the desktop.
class Session final : public host::screen::Session, public host::screen::Refresher, public host::screen::Lettered {
 public:
  explicit Session(std::shared_ptr<Shared> shared) : shared_(std::move(shared)), slot_(std::make_shared<Slot>()) {}
  ~Session() override { Close(); }

  // prime: the session's keyboard is made now, else at its first stream or key.
  base::Status Begin(bool prime) {
    auto c = shared_->desk->Connect();
    if (!c) return base::Fail(c.error());
    conn_ = std::move(*c);
    const auto limit = shared_->cfg.call_limit;
    const char* step = "remote desktop session";
    try {
      rd_ = sdbus::createProxy(*conn_, kRd, "/org/gnome/Mutter/RemoteDesktop");
      sdbus::ObjectPath rd_path;
      rd_->callMethod("CreateSession").onInterface(kRd).withTimeout(limit).storeResultsTo(rd_path);
      obj_ = sdbus::createProxy(*conn_, kRd, rd_path);
      obj_->uponSignal("Closed").onInterface(kRdSession).call([this] { Broken(); });
      obj_->finishRegistration();
      const std::string id = SessionId();
      if (shared_->stop.Done()) return base::Fail("the desktop is stopping");
      step = "screen cast session";
      sc_ = sdbus::createProxy(*conn_, kSc, "/org/gnome/Mutter/ScreenCast");
      sdbus::ObjectPath sc_path;
      sc_->callMethod("CreateSession")
          .onInterface(kSc)
          .withTimeout(limit)
          .withArguments(std::map<std::string, sdbus::Variant>{{"remote-desktop-session-id", sdbus::Variant(id)}})
          .storeResultsTo(sc_path);
      sc_obj_ = sdbus::createProxy(*conn_, kSc, sc_path);
      sc_obj_->finishRegistration();
      if (shared_->desk->HasShell()) {
        if (auto c = shared_->desk->Connect()) {
          look_ = std::make_unique<ShellLook>(std::move(*c), slot_, shared_->cfg.look_limit);
        }
      }
      if (shared_->stop.Done()) return base::Fail("the desktop is stopping");
      step = "recording the monitor";
      std::string connector;
      {
        std::lock_guard lock(shared_->mu);
        connector = shared_->shown;
        shows_ = shared_->shows;
        size_ = shared_->size.value_or(host::screen::Pixels{shared_->desk->Width(), shared_->desk->Height()});
      }
      sc_obj_->callMethod("RecordMonitor")
          .onInterface(kScSession)
          .withTimeout(limit)
          .withArguments(connector,
                         std::map<std::string, sdbus::Variant>{{"cursor-mode", sdbus::Variant(kCursorMetadata)}})
          .storeResultsTo(stream_path_);
      stream_ = sdbus::createProxy(*conn_, kSc, stream_path_);
      stream_->uponSignal("PipeWireStreamAdded").onInterface(kScStream).call([this](uint32_t node) {
        std::lock_guard lock(slot_->mu);
        node_ = node;
        slot_->cv.notify_all();
      });
      stream_->finishRegistration();
      // A bus that goes away ends the session like its own end does.
      loop_ = std::make_unique<desktop::BusLoop>(*conn_, "linuxscreen", [this] { Broken(); });
      step = "start";
      obj_->callMethod("Start").onInterface(kRdSession).withTimeout(limit);
    } catch (const sdbus::Error& e) {
      shared_->Heard(&e);
      return base::Fail(StepFailed(step, e));
    }
    shared_->Heard(nullptr);
    // The keyboard is made now; its keymap is read at the first key, off the way to the first picture.
    if (prime) Prime();
    // The node comes on the bus's loop; the session's end, its bus's or the
    // desktop's stop ends the wait as well.
    uint32_t node = 0;
    {
      std::unique_lock lock(slot_->mu);
      shared_->stop.WaitFor(slot_->cv, lock, shared_->cfg.stream_wait,
                            [&] { return node_.has_value() || slot_->broken; });
      if (shared_->stop.Done()) return base::Fail("the desktop is stopping");
      if (slot_->broken) return base::Fail("the screen cast session ended before its stream came");
      if (!node_) return base::Fail("the screen cast gave no stream");
      node = *node_;
    }
    capture_ = std::make_unique<Capture>(slot_, [this] { AskShell(); });
    const int hz = shared_->desk->Hz();
    if (auto s = capture_->Start(shared_->desk->RuntimeDir() / "pipewire-0", node,
                                 std::min(hz + hz / 2, shared_->desk->MonitorHz()));
        !s) {
      return s;
    }
    return base::Ok();
  }

  // Input. Failures are silent; a broken session shows in Alive.
  void Button(int32_t code, bool down) override {
    Call("NotifyPointerButton", code, down);
    SeekLook();
  }
  void Key(uint32_t code, bool down) override {
    Ready();
    Call("NotifyKeyboardKeycode", code, down);
  }
  void Keysym(uint32_t keysym, bool down) override {
    Ready();
    if (auto key = desktop::FixedKey(keysym)) {
      Call("NotifyKeyboardKeycode", *key, down);
      return;
    }
    // By the keymap when the session's is known (the keys held for its level
    // around it), else by the keysym, which Mutter finds in its own keymap.
    if (auto km = shared_->desk->KeymapNow()) {
      if (auto c = desktop::KeysymNumberChar(keysym)) {
        if (auto stroke = km->Find(*c, shared_->desk->LayoutNow())) {
          if (down) {
            for (uint32_t h : stroke->hold) Call("NotifyKeyboardKeycode", h, true);
            Call("NotifyKeyboardKeycode", stroke->key, true);
          } else {
            Call("NotifyKeyboardKeycode", stroke->key, false);
            for (auto it = stroke->hold.rbegin(); it != stroke->hold.rend(); ++it) Call("NotifyKeyboardKeycode", *it, false);
          }
          return;
        }
        // No key types it: pasted at the press; its release has nothing to let go.
        if (PastedAt(keysym, *c, down)) return;
      }
    }
    Call("NotifyKeyboardKeysym", keysym, down);
  }
  // Whether the character went through the clipboard (a press) or did (its release).
  bool PastedAt(uint32_t keysym, char32_t c, bool down) {
    if (!shared_->cfg.paste) return false;
    if (!down) {
      std::lock_guard lock(pasted_mu_);
      return pasted_.erase(keysym) > 0;
    }
    if (base::Status st = shared_->cfg.paste(base::EncodeRune(c)); !st) {
      base::Logf("linuxscreen: pasting a character the keymap lacks: %v", st.error());
      return false;
    }
    std::lock_guard lock(pasted_mu_);
    pasted_.insert(keysym);
    return true;
  }

  // A letter key's letter by the key that types it in the session's layout
  // (the phone's z is the German keymap's y key).
  void KeyLetter(uint32_t code, bool down) override {
    Ready();
    if (auto km = shared_->desk->KeymapNow(); km && !km->letters.empty()) {
      const size_t g = shared_->desk->LayoutNow();
      const auto& letters = km->letters[g < km->letters.size() ? g : 0];
      if (const int32_t letter = host::input::Letter(code); letter != 0) {
        if (auto it = letters.find(char32_t(letter)); it != letters.end()) code = it->second;
      }
    }
    Call("NotifyKeyboardKeycode", code, down);
  }
  void MoveBy(double dx, double dy) override {
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    Call("NotifyPointerMotionRelative", dx, dy);
    SeekLook();
  }
  void MoveTo(double x, double y) override {
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    x = std::clamp(x, 0.0, double(size_.w - 1));
    y = std::clamp(y, 0.0, double(size_.h - 1));
    Call("NotifyPointerMotionAbsolute", std::string(stream_path_), x, y);
    SeekLook();
  }
  // Whole notches as wheel steps; fractions wait for the rest of their notch.
  void Scroll(double dx, double dy, uint32_t flags) override {
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    std::lock_guard lock(scroll_mu_);
    sx_ += dx;
    sy_ += dy;
    const int vy = int(std::trunc(sy_)), vx = int(std::trunc(sx_));
    sy_ -= vy;
    sx_ -= vx;
    if (vy != 0) Call("NotifyPointerAxisDiscrete", uint32_t{0}, int32_t{vy});
    if (vx != 0) Call("NotifyPointerAxisDiscrete", uint32_t{1}, int32_t{vx});
    if (flags & host::screen::kScrollEnded) sx_ = sy_ = 0;
  }

  // A session that records a monitor no longer shown is done with.
  bool Alive() override {
    if (!alive_.load()) return false;
    std::lock_guard lock(shared_->mu);
    return shows_ == shared_->shows;
  }

  void Close() override {
    std::unique_ptr<sdbus::IConnection> conn;
    {
      std::lock_guard lock(mu_);
      EndStreamLocked();
      if (closed_) return;
      closed_ = true;
      alive_ = false;
    }
    capture_.reset();
    if (look_) look_->Close();
    {
      std::lock_guard lock(ask_mu_);
      ended_ = true;
      // A stream's start still asks the compositor: the session's connection
      // and proxies go with the session, once that ask is over.
      if (asking_) return;
    }
    if (obj_) {
      try {
        if (shared_->answering) {
          obj_->callMethod("Stop").onInterface(kRdSession).withTimeout(shared_->cfg.end_wait);
        } else {
          obj_->callMethod("Stop").onInterface(kRdSession).dontExpectReply();
        }
      } catch (const sdbus::Error& e) {
        shared_->Heard(&e);
      }
    }
    loop_.reset();
    stream_.reset();
    sc_obj_.reset();
    sc_.reset();
    obj_.reset();
    rd_.reset();
    conn_.reset();
  }

  base::Result<std::shared_ptr<host::video::Encoder>> Encode(const host::video::Options& options) override {
    if (!alive_) return base::Fail("the desktop's screen session is closed");
    // A compositor that stopped answering since the session was made would
    // start a stream that never pictures anything: it is asked first, and
    // not under the lock, which the session's close takes.
    if (base::Status asked = Ask(); !asked) return base::Fail(asked.error());
    std::lock_guard lock(mu_);
    if (!alive_) return base::Fail("the desktop's screen session is closed");
    EndStreamLocked();
    // A session made ahead of its first watcher makes its keyboard now, with
    // someone watching, before its cast records again.
    Prime();
    // The pointer's moves and looks go where the screen's watcher wants them now.
    host::screen::Events events;
    {
      std::lock_guard lock(shared_->mu);
      events = shared_->events;
    }
    // The cast tells the pointer's place and look again only when they
    // change, so the new watcher hears the last ones now.
    std::function<void(double, double, bool)> tell;
    std::function<void(const host::screen::Shape&)> tell_shape;
    double px = 0, py = 0;
    host::screen::Shape look;
    {
      std::lock_guard s(slot_->mu);
      slot_->pointer = std::move(events.pointer);
      slot_->shape = std::move(events.shape);
      if (slot_->pointer_seen) {
        tell = slot_->pointer;
        px = slot_->px;
        py = slot_->py;
      }
      if (slot_->look) {
        tell_shape = slot_->shape;
        look = *slot_->look;
      }
    }
    if (tell) tell(px, py, true);
    if (tell_shape) tell_shape(look);
    // The cast records while the encoder opens (or the one readied is taken).
    capture_->SetActive(true);
    // The compositor follows the pointer's look only while the cast records,
    // so the look it would tell may have grown old: the shell's is now's.
    AskShell();
    StreamPlan plan = Plan(*shared_, options, true);
    auto coder = shared_->spare->Open(plan.enc);
    if (!coder && plan.enc.hevc && coder.error().Is(host::screen::ErrNoVideo())) {
      base::Log("linuxscreen: no HEVC encoder here; H.264 instead");
      plan = Plan(*shared_, options, false);
      coder = shared_->spare->Open(plan.enc);
    }
    if (!coder) {
      capture_->SetActive(false);
      return base::Fail(coder.error());
    }
    base::Logf("linuxscreen: %s stream at up to %d fps (%d kbps)", plan.enc.hevc ? "HEVC" : "H.264", plan.enc.fps,
               plan.enc.kbps);
    // The picture on the screen now is the stream's first, even when nothing moves.
    pump_ = std::make_unique<host::screen::Pump>(
        Pictures(std::move(*coder), plan, slot_, capture_.get()),
        host::screen::PumpSettings{.name = "linuxscreen", .fps = plan.enc.fps, .kbps = plan.enc.kbps});
    pump_->Start();
    return pump_->encoder();
  }

  std::string String() override {
    return base::Sprintf("GNOME desktop, %d×%d at %d Hz", size_.w, size_.h,
                         shared_->desk->Hz());
  }

  void Refresh() override {
    std::lock_guard lock(mu_);
    if (pump_) pump_->Refresh();
  }

  // Runs the cast until it delivered a picture (or the wait for a stream
  // passed), then pauses it; the picture is the next stream's first.
  void RecordOne() {
    capture_->SetActive(true);
    {
      std::unique_lock lock(slot_->mu);
      shared_->stop.WaitFor(slot_->cv, lock, shared_->cfg.stream_wait,
                            [&] { return slot_->broken || slot_->counts.delivered > 0; });
    }
    capture_->SetActive(false);
  }

  Counts CountsNow() {
    std::lock_guard lock(slot_->mu);
    return slot_->counts;
  }

 private:
  // Whether the compositor answers, as it is asked for the session's id.
  base::Status Ask() {
    {
      std::lock_guard lock(ask_mu_);
      if (ended_) return base::Fail("the desktop's screen session is closed");
      asking_ = true;
    }
    base::Status answered = base::Ok();
    try {
      (void)SessionId();
      shared_->Heard(nullptr);
    } catch (const sdbus::Error& e) {
      shared_->Heard(&e);
      if (desktop::NoAnswer(e)) alive_ = false;
      answered = base::Fail(StepFailed("the desktop's screen session", e));
    }
    std::lock_guard lock(ask_mu_);
    asking_ = false;
    return answered;
  }
  // The remote desktop session's id, within the call limit; throws as the call does.
  std::string SessionId() {
    sdbus::Variant id;
    obj_->callMethod("Get")
        .onInterface("org.freedesktop.DBus.Properties")
        .withTimeout(shared_->cfg.call_limit)
        .withArguments(std::string(kRdSession), std::string("SessionId"))
        .storeResultsTo(id);
    return id.get<std::string>();
  }
  // The session ended under us: its end or its bus's.
  void Broken() {
    alive_ = false;
    std::lock_guard lock(slot_->mu);
    slot_->broken = true;
    slot_->cv.notify_all();
  }
  // Before the first key: the session's keyboard exists, and its keymap is
  // known, so characters are typed by its keys.
  // Presses key code 0 once, so the session's keyboard exists: keys reach apps
  // a while later. A key press is the user's activity to the desktop (its idle
  // time starts again), so a session made ahead of any watcher waits for one.
  void Prime() {
    std::call_once(prime_once_, [this] { keys_from_ = desktop::Desktop::PrimeKeyboard(*obj_); });
  }
  void Ready() {
    if (primed_.exchange(true)) return;
    Prime();
    desktop::Desktop::WaitDevices(keys_from_);
    if (shared_->desk->KeymapNow()) return;
    if (auto st = shared_->desk->KnowKeyboard(); !st) {
      base::Logf("linuxscreen: the session's keymap: %v; keys go by keysym", st.error());
    }
  }
  // The pointer's look, asked of the shell while none is known.
  void SeekLook() {
    if (look_) look_->Seek();
  }
  // The pointer's look now by the shell.
  void AskShell() {
    if (look_) look_->Ask();
  }
  // Input goes without waiting for the compositor's answer: a phone's
  // records never wait on a desktop that stops answering, and the bus keeps
  // their order.
  template <class... Args>
  void Call(const char* method, const Args&... args) {
    if (!alive_ || !obj_) return;
    try {
      obj_->callMethod(method).onInterface(kRdSession).withArguments(args...).dontExpectReply();
    } catch (const sdbus::Error& e) {
      if (e.getName() == "org.freedesktop.DBus.Error.Disconnected") alive_ = false;
    }
  }
  void EndStreamLocked() { pump_.reset(); }

  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<Slot> slot_;
  std::unique_ptr<sdbus::IConnection> conn_;
  uint64_t shows_ = 0;  // the shown monitor's generation it records, and that monitor's size
  host::screen::Pixels size_{shared_->desk->Width(), shared_->desk->Height()};
  std::unique_ptr<sdbus::IProxy> rd_, obj_, sc_, sc_obj_, stream_;
  std::unique_ptr<ShellLook> look_;  // null without the shell
  std::unique_ptr<desktop::BusLoop> loop_;  // before the connection and proxies it serves are gone
  sdbus::ObjectPath stream_path_;
  std::optional<uint32_t> node_;  // under slot_->mu
  std::unique_ptr<Capture> capture_;
  std::once_flag prime_once_;
  base::Clock::time_point keys_from_{};  // set once, under prime_once_
  std::atomic<bool> primed_{false};
  std::atomic<bool> alive_{true};
  std::mutex scroll_mu_;
  double sx_ = 0, sy_ = 0;
  std::mutex pasted_mu_;
  std::set<uint32_t> pasted_;  // characters pressed by a paste, their release still to come
  std::mutex mu_;
  bool closed_ = false;
  std::mutex ask_mu_;  // over the two below
  bool asking_ = false, ended_ = false;
  std::unique_ptr<host::screen::Pump> pump_;  // joined before capture_ goes
};

// ahead: made before anyone watches, it presses no key and records one
// picture: the compositor's first recording of a picture (its drawing set up
// for it) is then done, which took a first stream a few hundred milliseconds.
base::Result<std::shared_ptr<Session>> OpenSession(const std::shared_ptr<Shared>& shared, bool ahead) {
  auto s = std::make_shared<Session>(shared);
  if (auto st = s->Begin(!ahead); !st) {
    s->Close();
    return base::Fail(base::Error::Wrap("the desktop's screen", st.error()));
  }
  if (ahead) s->RecordOne();
  return s;
}

// The first watcher's session, made ahead on a task of its own.
class Ahead {
 public:
  explicit Ahead(const std::shared_ptr<Shared>& shared)
      : made_(std::async(std::launch::async,
                         [shared, ready = ready_, ended = ended_]() -> base::Result<std::shared_ptr<Session>> {
                           auto s = OpenSession(shared, true);
                           // One the stop cut short is no fault.
                           if (!s && !shared->stop.Done()) {
                             base::Logf("linuxscreen: the session made ahead: %v", s.error());
                           }
                           ready->Set();
                           if (s && ended->IsSet()) {
                             (*s)->Close();  // nobody takes it any more
                             return base::Fail("the screen ended first");
                           }
                           return s;
                         })) {}
  // Whether the session was made (or failed) within the wait.
  bool Made(base::Duration within) { return ready_->WaitFor(base::Context::Background(), within); }
  // The session once it is made; nothing when it was taken or failed.
  std::optional<std::shared_ptr<Session>> Take() {
    std::lock_guard lock(take_mu_);
    return TakeLocked();
  }
  // Ends the session when it is made; one still being made (its waits end
  // with the desktop's stop) ends itself once it is, so the stop never waits for it.
  void End() {
    ended_->Set();
    std::unique_lock lock(take_mu_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // being taken
    if (!made_.valid() || made_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    auto s = TakeLocked();
    lock.unlock();
    if (s) (*s)->Close();
  }

 private:
  std::optional<std::shared_ptr<Session>> TakeLocked() {
    if (!made_.valid()) return std::nullopt;
    auto s = made_.get();
    if (!s) return std::nullopt;
    return *s;
  }

  const std::shared_ptr<base::Event> ready_ = std::make_shared<base::Event>();
  const std::shared_ptr<base::Event> ended_ = std::make_shared<base::Event>();
  std::mutex take_mu_;  // over made_
  std::future<base::Result<std::shared_ptr<Session>>> made_;
};

class Screen final : public host::screen::Screen,
                     public host::screen::Watched,
                     public host::screen::Displays,
                     public host::screen::Readier,
                     public host::screen::Prepared {
 public:
  explicit Screen(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    // The first watcher's session is made now, while nobody waits for it.
    if (!shared_->cfg.prepare) return;
    ahead_ = std::make_shared<Ahead>(shared_);
    // A remote-desktop session still open, its cast paused, kept the shell
    // from ending at its SIGTERM until it was killed: the session ends first.
    shared_->desk->OnStop([ahead = std::weak_ptr(ahead_)] {
      if (auto a = ahead.lock()) a->End();
    });
  }
  ~Screen() override {
    shared_->stop.Cancel();
    if (ahead_) ahead_->End();
  }
  base::Result<std::shared_ptr<host::screen::Session>> Open() override {
    if (auto s = TakePrepared()) {
      if ((*s)->Alive()) return std::shared_ptr<host::screen::Session>(*s);
      (*s)->Close();  // it records a monitor no longer shown
    }
    auto s = OpenSession(shared_, false);
    if (!s) return base::Fail(s.error());
    return std::shared_ptr<host::screen::Session>(*s);
  }
  host::screen::Pixels Size() override {
    std::lock_guard lock(shared_->mu);
    return shared_->size.value_or(host::screen::Pixels{shared_->desk->Width(), shared_->desk->Height()});
  }
  host::screen::DisplayList List() override {
    auto outputs = MonitorsNow();
    if (!outputs) {
      base::Logf("linuxscreen: %v", outputs.error());
      return {};
    }
    std::lock_guard lock(shared_->mu);
    return DisplaysOf(*outputs, shared_->shown);
  }
  bool Show(std::string_view uuid, uint32_t id) override {
    auto outputs = MonitorsNow();
    if (!outputs) {
      base::Logf("linuxscreen: %v", outputs.error());
      return false;
    }
    auto pick = PickOutput(*outputs, uuid, id);
    if (!pick) return false;
    std::lock_guard lock(shared_->mu);
    if (pick->connector == ShownConnector(*outputs, shared_->shown)) return false;
    shared_->shown = pick->connector;
    shared_->size = host::screen::Pixels{pick->pixels_wide, pick->pixels_high};
    ++shared_->shows;
    return true;
  }
  void Watch(host::screen::Events events) override {
    std::lock_guard lock(shared_->mu);
    shared_->events = std::move(events);
  }
  void Ready(const host::video::Options& likely) override { shared_->spare->Prepare(Plan(*shared_, likely, true).enc); }
  bool WaitPrepared(base::Duration within) override { return !ahead_ || ahead_->Made(within); }

 private:
  std::optional<std::shared_ptr<Session>> TakePrepared() { return ahead_ ? ahead_->Take() : std::nullopt; }
  base::Result<std::vector<Output>> MonitorsNow() {
    auto outputs = Outputs(*shared_->desk, shared_->cfg.monitors_limit);
    shared_->answering = outputs || !outputs.error().Is(host::screen::ErrNoDesktop());
    return outputs;
  }

  const std::shared_ptr<Shared> shared_;
  std::shared_ptr<Ahead> ahead_;  // none when no session is made ahead
};

}  // namespace

base::Result<std::shared_ptr<host::screen::Screen>> New(std::shared_ptr<desktop::Desktop> desktop, Config config) {
  if (!desktop) return base::Fail("no desktop session");
  auto shared = std::make_shared<Shared>();
  shared->desk = std::move(desktop);
  shared->cfg = config;
  shared->stop = shared->desk->StopSignal().Child();
  shared->spare = std::make_shared<vscreen::SpareEncoder>(config.spare_keep);
  return std::shared_ptr<host::screen::Screen>(std::make_shared<Screen>(std::move(shared)));
}

std::optional<Counts> CountsOf(host::screen::Session& session) {
  if (auto* s = dynamic_cast<Session*>(&session)) return s->CountsNow();
  return std::nullopt;
}

}  // namespace quillmere::linuxscreen

/*
 * Plays a desktop in memory, with the script and the records kept in FakeScreen under its mutex. A
 * test sets sizes, displays, locks and errors, the host opens a session and encodes from it, and
 * the test then reads back what was called. Sessions reach their screen through a raw pointer, for
 * abilities, input records and encoder settings alike. Calls that can be made to hang pass the
 * gate before they take the mutex, so setters and input still work while they wait.
 */
#pragma once
// A scripted screen for tests of the host: records every input call, hands
// out encoders whose frames the test feeds, and serves exactly the optional
// abilities a test switches on. Sessions must not outlive their screen.

#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "core/base/format.h"
#include "core/base/gate_testing.h"
#include "host/screen/screen.h"

namespace quillmere::host::screen {

class FakeScreen;

// What the fake's encoders can do and what the test sees of them.
struct FakeEncoderSetup {
  // When false, Encode leaves that control empty instead of giving it a function that records the
  // call.
  bool can_key = true;
  bool can_rate = true;
  size_t frames_room = video::Encoder::kFramesRoom;
};

// Inherits every optional ability, whatever the test has switched on; Serves alone tells which of
// them count at the moment.
class FakeSession : public Session, public Refresher, public Lettered, public Typer {
 public:
  explicit FakeSession(FakeScreen* screen) : screen_(screen) {}
  ~FakeSession() override { Close(); }

  bool Serves(const std::type_info& ability) const override;

  void Button(int32_t code, bool down) override { Note(base::Sprintf("button %d %s", code, Dir(down))); }
  void Key(uint32_t code, bool down) override { Note(base::Sprintf("key %d %s", code, Dir(down))); }
  void Keysym(uint32_t keysym, bool down) override {
    Note(base::Sprintf("keysym 0x%x %s", keysym, Dir(down)));
  }
  void MoveBy(double dx, double dy) override { Note(base::Sprintf("moveby %v %v", dx, dy)); }
  void MoveTo(double x, double y) override { Note(base::Sprintf("moveto %v %v", x, y)); }
  void Scroll(double dx, double dy, uint32_t flags) override {
    Note(base::Sprintf("scroll %v %v %d", dx, dy, flags));
  }
  void KeyLetter(uint32_t code, bool down) override { Note(base::Sprintf("letter %d %s", code, Dir(down))); }
  void Type(std::string_view text) override { Note(base::Sprintf("type %q", text)); }
  void Refresh() override { Note("refresh"); }

  // Only this flag tells of a Break or Close: input calls and Encode don't look at it, so input
  // sent to a dead session is still recorded.
  bool Alive() override {
    std::lock_guard lock(mu_);
    return alive_;
  }
  // Breaks the session as a lost desktop would.
  void Break() {
    std::lock_guard lock(mu_);
    alive_ = false;
  }
  // Can be called again, as the destructor does: the move leaves encoder_ empty, so the second
  // call stops nothing.
  void Close() override {
    std::shared_ptr<video::Encoder> enc;
    {
      std::lock_guard lock(mu_);
      alive_ = false;
      enc = std::move(encoder_);
    }
    // Stopped after mu_ is released, so whatever the stop sets off can still call Alive or
    // Encoder.
    if (enc) enc->Stop();
  }
  base::Result<std::shared_ptr<video::Encoder>> Encode(const video::Options& options) override;
  std::string String() override { return "fake display"; }

  // The running stream's encoder, or nullptr.
  std::shared_ptr<video::Encoder> Encoder() {
    std::lock_guard lock(mu_);
    return encoder_;
  }

 private:
  static const char* Dir(bool down) { return down ? "down" : "up"; }
  void Note(std::string what);

  // Not owned.
  FakeScreen* screen_;
  std::mutex mu_;
  bool alive_ = true;
  std::shared_ptr<video::Encoder> encoder_;
};

class FakeScreen : public Screen,
                   public Displays,
                   public Locker,
                   public Attender,
                   public Scaled,
                   public Watched,
                   public Readier {
 public:
  explicit FakeScreen(Pixels size = {1920, 1080}) : size_(size) {}

  // Turns an optional ability of the screen or of its sessions on or off.
  template <class A>
  void Serve(bool on = true) {
    // One set serves the screen and all its sessions, and a change shows at once in sessions
    // already open. It starts empty, so a new fake serves no optional ability.
    std::lock_guard lock(mu_);
    if (on) {
      served_.insert(typeid(A));
    } else {
      served_.erase(typeid(A));
    }
  }
  bool ServesNow(const std::type_info& ability) const {
    std::lock_guard lock(mu_);
    return served_.count(ability) > 0;
  }
  bool Serves(const std::type_info& ability) const override { return ServesNow(ability); }

  // A desktop that stops answering: from StopAnswering until Answer, Open,
  // Encode, List and Show wait (input and Close still go through).
  void StopAnswering() { answer_.Close(); }
  void Answer() { answer_.Open(); }
  // The calls waiting for the screen to answer.
  int Waiting() { return answer_.Waiting(); }

  // A call held at the gate is not yet counted in Opens; one that fails is. Each scripted error is
  // used up by one call, so after two FailOpen calls the third Open succeeds.
  base::Result<std::shared_ptr<Session>> Open() override {
    answer_.Pass();
    std::lock_guard lock(mu_);
    ++opens_;
    if (!open_errors_.empty()) {
      base::Error e = open_errors_.front();
      open_errors_.erase(open_errors_.begin());
      return base::Fail(e);
    }
    auto s = std::make_shared<FakeSession>(this);
    sessions_.push_back(s);
    return s;
  }
  Pixels Size() override {
    std::lock_guard lock(mu_);
    return size_;
  }

  DisplayList List() override {
    answer_.Pass();
    std::lock_guard lock(mu_);
    return {displays_, shown_};
  }
  // Picks by uuid when one is given, and by id only when the uuid is empty and the id is not 0.
  // With no match it falls back to the main display, then to the first. With displays 1 (main) and
  // 2 and 1 shown, Show("", 2) switches to 2, takes its size and returns true; the same call again
  // returns false.
  bool Show(std::string_view uuid, uint32_t id) override {
    answer_.Pass();
    std::lock_guard lock(mu_);
    // Recorded before the choice, so Shows also has the calls that changed nothing, and an empty
    // string for each one made by id.
    shows_.push_back(std::string(uuid));
    const Display* pick = nullptr;
    for (const auto& d : displays_) {
      if ((!uuid.empty() && d.uuid == uuid) || (uuid.empty() && id != 0 && d.id == id)) pick = &d;
    }
    if (pick == nullptr) {
      for (const auto& d : displays_) {
        if (d.main) pick = &d;
      }
    }
    if (pick == nullptr && !displays_.empty()) pick = &displays_.front();
    if (pick == nullptr || pick->id == shown_) return false;
    shown_ = pick->id;
    size_ = {pick->pixels_wide, pick->pixels_high};
    return true;
  }

  bool Lockable() override { return Get(lockable_); }
  bool Locked() override { return Get(locked_); }
  bool Secure() override { return Get(secure_); }
  void Lock() override {
    std::lock_guard lock(mu_);
    locked_ = true;
  }
  std::string Unlock(std::string_view text) override {
    std::lock_guard lock(mu_);
    // The text is recorded, not compared: a locked screen opens to whatever is given, and a call
    // on an unlocked one is still recorded.
    unlocks_.push_back(std::string(text));
    if (!locked_) return "already";
    locked_ = false;
    return "done";
  }

  bool CanAttend() override { return Get(can_attend_); }
  bool Attend() override {
    std::lock_guard lock(mu_);
    // Counts the tries, including those made while attending is off.
    ++attends_;
    return can_attend_;
  }

  double Scale() override { return Get(scale_); }

  void Watch(Events events) override {
    std::lock_guard lock(mu_);
    events_ = std::move(events);
  }
  void Ready(const video::Options& likely) override {
    std::lock_guard lock(mu_);
    readies_.push_back(likely);
  }

  // The callbacks the host gave Watch, for the test to fire.
  Events Watchers() {
    // Returns a copy, so the test fires the callbacks without mu_ held and they may call back into
    // the screen.
    std::lock_guard lock(mu_);
    return events_;
  }

  // Script and inspect.
  void SetSize(Pixels p) { Set(size_, p); }
  // Leaves Size as it was; only a Show that switches displays takes the size from the list.
  void SetDisplays(std::vector<Display> list, uint32_t shown) {
    std::lock_guard lock(mu_);
    displays_ = std::move(list);
    shown_ = shown;
  }
  void SetLock(bool lockable, bool locked, bool secure) {
    std::lock_guard lock(mu_);
    lockable_ = lockable;
    locked_ = locked;
    secure_ = secure;
  }
  void SetAttend(bool can) { Set(can_attend_, can); }
  void SetScale(double s) { Set(scale_, s); }
  void FailOpen(base::Error e) {
    std::lock_guard lock(mu_);
    open_errors_.push_back(std::move(e));
  }
  // The next Encode calls fail with these, in order.
  void FailEncode(base::Error e) {
    std::lock_guard lock(mu_);
    encode_errors_.push_back(std::move(e));
  }
  void SetEncoders(FakeEncoderSetup setup) { Set(setup_, setup); }

  int Opens() { return Get(opens_); }
  int Attends() { return Get(attends_); }
  int Keys() { return Get(keys_); }
  std::vector<int> Rates() { return Get(rates_); }
  std::vector<std::string> Shows() { return Get(shows_); }
  std::vector<std::string> Unlocks() { return Get(unlocks_); }
  std::vector<video::Options> Encodes() { return Get(encodes_); }
  std::vector<video::Options> Readies() { return Get(readies_); }
  // Every input call of every session, in order ("button 272 down", "moveto 10 20").
  std::vector<std::string> Inputs() { return Get(inputs_); }
  std::shared_ptr<FakeSession> LastSession() {
    std::lock_guard lock(mu_);
    // Null as well when the newest session is gone, even if an older one is still alive.
    return sessions_.empty() ? nullptr : sessions_.back().lock();
  }

 private:
  friend class FakeSession;
  // Takes the field by reference so that the copy is made under the lock. Neither Get nor Set may
  // be called with mu_ held, as it would be locked twice.
  template <class T>
  T Get(const T& field) const {
    std::lock_guard lock(mu_);
    return field;
  }
  template <class T>
  void Set(T& field, T value) {
    std::lock_guard lock(mu_);
    field = std::move(value);
  }

  mutable std::mutex mu_;
  std::set<std::type_index> served_;
  Pixels size_;
  std::vector<Display> displays_;
  uint32_t shown_ = 0;
  bool lockable_ = false, locked_ = false, secure_ = false, can_attend_ = false;
  double scale_ = 1;
  Events events_;
  std::vector<base::Error> open_errors_, encode_errors_;
  FakeEncoderSetup setup_;
  int opens_ = 0, attends_ = 0, keys_ = 0;
  std::vector<int> rates_;
  std::vector<std::string> shows_, unlocks_, inputs_;
  std::vector<video::Options> encodes_, readies_;
  // Weak, so the record doesn't keep a session alive once the host lets go of it.
  std::vector<std::weak_ptr<FakeSession>> sessions_;
  base::testing::Gate answer_;
};

inline bool FakeSession::Serves(const std::type_info& ability) const { return screen_->ServesNow(ability); }

inline void FakeSession::Note(std::string what) {
  std::lock_guard lock(screen_->mu_);
  screen_->inputs_.push_back(std::move(what));
}

// The fake's stream ends when it is stopped: halt closes Frames, as a real
// stream task does on its way out.
inline base::Result<std::shared_ptr<video::Encoder>> FakeSession::Encode(const video::Options& options) {
  screen_->answer_.Pass();
  // The old stream ends before the new one is tried, so it is gone even if a scripted error makes
  // this call fail.
  if (auto old = Encoder()) old->Stop();
  FakeEncoderSetup setup;
  {
    // Held for this block only, so the screen's mutex is free again before the session's own is
    // taken below.
    std::lock_guard lock(screen_->mu_);
    // Recorded before the errors are looked at, so Encodes lists failed calls too.
    screen_->encodes_.push_back(options);
    if (!screen_->encode_errors_.empty()) {
      base::Error e = screen_->encode_errors_.front();
      screen_->encode_errors_.erase(screen_->encode_errors_.begin());
      return base::Fail(e);
    }
    // A copy: a later SetEncoders changes the next encoder, not this one.
    setup = screen_->setup_;
  }
  // The controls capture the screen and not the session, so they still work if the encoder is held
  // longer than its session, but not longer than the screen.
  FakeScreen* scr = screen_;
  // The controls must exist before the encoder they close, so halt gets a shared box that is
  // filled in once the encoder is made. The box holds it weakly, or the encoder would own itself
  // through its own controls and never be freed.
  auto frames = std::make_shared<std::weak_ptr<video::Encoder>>();
  video::Controls controls;
  controls.halt = [frames] {
    if (auto enc = frames->lock()) enc->Frames().Close();
  };
  if (setup.can_key) {
    controls.key = [scr] {
      std::lock_guard lock(scr->mu_);
      ++scr->keys_;
    };
  }
  if (setup.can_rate) {
    controls.rate = [scr](int kbps) {
      std::lock_guard lock(scr->mu_);
      scr->rates_.push_back(kbps);
    };
  }
  auto enc = std::make_shared<video::Encoder>(std::move(controls), setup.frames_room);
  *frames = enc;
  std::lock_guard lock(mu_);
  encoder_ = enc;
  return enc;
}

}  // namespace quillmere::host::screen

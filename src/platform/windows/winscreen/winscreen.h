#pragma once
// The Windows screen: the host's one screen for the process, its viewer
// sessions, and on each session at most one capture-encode stream that
// pictures the shown display through a pipeline chosen by what the session
// learnt (see ladder.h).
//
// Everything here runs against System, so the same logic serves Windows
// (WindowsSystem) and the substitutes of the tests.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/error.h"
#include "core/base/tasks.h"
#include "host/screen/pump.h"
#include "host/screen/screen.h"
#include "platform/windows/winscreen/displays.h"
#include "platform/windows/winscreen/inject.h"
#include "platform/windows/winscreen/ladder.h"
#include "platform/windows/winscreen/lockscreen.h"
#include "platform/windows/winscreen/system.h"

namespace quillmere::winscreen {

struct Config {
  std::shared_ptr<System> system{};
  Timings timings{};
  DriverWaits waits{};
  // How long Encode waits for a stream to start, and for the one before it
  // to end, on the host's screen lane; and how long Close waits for the
  // stream to end, which is part of the host's stop: a stream that hangs in
  // a driver is left to end alone.
  Nanos start_limit = std::chrono::seconds(20);
  Nanos end_limit = std::chrono::seconds(5);
  Nanos close_limit = std::chrono::milliseconds(500);
  LockTimings lock{};
};

class Session;

class Screen final : public host::screen::Screen,
                     public host::screen::Scaled,
                     public host::screen::Watched,
                     public host::screen::Displays,
                     public host::screen::Locker,
                     public host::screen::Attender,
                     public std::enable_shared_from_this<Screen> {
 public:
  // Fails with "no display to show: is anyone signed in at this computer?" without a display.
  static base::Result<std::shared_ptr<Screen>> New(Config config);

  base::Result<std::shared_ptr<host::screen::Session>> Open() override;
  host::screen::Pixels Size() override;
  double Scale() override;
  void Watch(host::screen::Events events) override;
  host::screen::DisplayList List() override;
  bool Show(std::string_view uuid, uint32_t id) override;
  // The lock screen, served where the system has an input desktop.
  bool Serves(const std::type_info& ability) const override;
  bool Lockable() override;
  bool Locked() override;
  bool Secure() override;
  void Lock() override;
  std::string Unlock(std::string_view text) override;
  bool CanAttend() override;
  bool Attend() override;

  // A fresh look at the displays; true when the set or the shown one changed.
  bool Look();
  // The displays changed less than the settling time ago.
  bool Settling(TimePoint now) const;
  Monitor Shown() const;
  std::vector<Monitor> All() const;
  host::screen::Events Watching() const;
  // Runs the Changed callback on a task of its own, which the stream does not wait for.
  void Announce(std::function<void()> changed) { announcements_.Spawn(std::move(changed)); }
  System& system() const { return *config_.system; }
  const Config& config() const { return config_; }

 private:
  explicit Screen(Config config) : config_(std::move(config)) {}

  Config config_;
  mutable std::mutex mu_;
  std::vector<Monitor> all_;
  Monitor shown_{.dpi = 0};
  std::string want_uuid_;
  uint32_t want_id_ = 0;
  host::screen::Events events_;
  std::atomic<int64_t> changed_{0};  // steady-clock nanoseconds of the last change; 0 = never
  std::unique_ptr<LockScreen> lock_;  // with an input thread of its own, apart from the sessions'
  base::TaskGroup announcements_;  // last: joined before the rest goes
};

class Session final : public host::screen::Session, public host::screen::Refresher, public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::shared_ptr<Screen> screen);
  ~Session() override;

  bool Alive() override { return !closed_.load(); }
  void Close() override;
  base::Result<std::shared_ptr<host::video::Encoder>> Encode(const host::video::Options& options) override;
  std::string String() override;
  void Refresh() override;

  // Input goes through the session's own input thread on the input desktop
  // (or, without one, to the system's injector); Close lets go of what is held.
  void Button(int32_t code, bool down) override;
  void Key(uint32_t code, bool down) override;
  void Keysym(uint32_t keysym, bool down) override;
  void MoveBy(double dx, double dy) override;
  void MoveTo(double x, double y) override;
  void Scroll(double dx, double dy, uint32_t flags) override;

  // The running pipeline's description; empty when none runs.
  std::string How() const;
  // The ladder wants the graphics card's encoder without the environment switch.
  void AskCard(bool on) { card_asked_.store(on); }
  Ladder Learnt() const;

  // For the stream.
  Ladder::Ways Ways();
  void CardGone(const std::string& why, const std::string& failure);
  bool SilentStart();
  void EndedEarly(bool hardware, bool duplication, const std::string& why);
  void Pictured(bool duplication);
  void DuplicationWorks();
  void SetHow(std::string how);
  Screen& screen() const { return *scr_; }
  // What the starting stream is trying, for a start that never ends.
  std::atomic<bool> trying_card{false};
  std::atomic<bool> trying_duplication{false};

 private:
  // Ends the running stream, waiting for its task at most the limit.
  void Join(std::unique_lock<std::mutex>& lock, Nanos limit);

  std::shared_ptr<Screen> scr_;
  std::unique_ptr<Inputs> inputs_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;  // serialises Encode and Close; guards pump_, which pump_mu_ guards for Refresh as well
  std::mutex pump_mu_;
  std::shared_ptr<host::screen::Pump> pump_;
  mutable std::mutex how_mu_;
  std::string how_;
  mutable std::mutex lmu_;
  Ladder learnt_;
  std::atomic<bool> card_asked_{false};
};

// The Windows screen over the real system (Windows builds only).
base::Result<std::shared_ptr<host::screen::Screen>> NewWindows();

}  // namespace quillmere::winscreen

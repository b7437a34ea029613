#include "platform/windows/winscreen/winscreen.h"

#include <algorithm>
#include <cmath>

#include "core/base/format.h"
#include "core/base/log.h"
#include "platform/windows/winscreen/stream.h"

namespace quillmere::winscreen {
namespace {

int64_t NowNanos() { return std::chrono::duration_cast<Nanos>(Clock::now().time_since_epoch()).count(); }

}  // namespace

base::Result<std::shared_ptr<Screen>> Screen::New(Config config) {
  if (!config.system) return base::Fail("no display to show: is anyone signed in at this computer?");
  std::shared_ptr<Screen> s(new Screen(std::move(config)));
  s->system().SeeRealPixels();
  s->Look();
  if (auto desk = s->system().Desk()) {
    // The lock screen lives inside the screen, so its thread never outlives it.
    s->lock_ = std::make_unique<LockScreen>(desk, s->system().IsSystem(), [scr = s.get()] { return scr->Shown(); },
                                            s->config_.lock);
  }
  std::lock_guard lock(s->mu_);
  if (s->all_.empty()) return base::Fail("no display to show: is anyone signed in at this computer?");
  return s;
}

bool Screen::Look() {
  std::vector<Monitor> found = system().Monitors();
  if (found.empty()) return false;
  std::lock_guard lock(mu_);
  std::optional<Monitor> pick = Pick(found, want_uuid_, want_id_);
  const bool changed = !SameSet(found, all_) || !SameShown(*pick, shown_);
  if (changed && !all_.empty()) changed_.store(NowNanos());
  all_ = std::move(found);
  shown_ = *pick;
  return changed;
}

bool Screen::Settling(TimePoint now) const {
  const int64_t at = changed_.load();
  if (at == 0) return false;
  return now.time_since_epoch() - Nanos(at) < config_.timings.settling;
}

Monitor Screen::Shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

std::vector<Monitor> Screen::All() const {
  std::lock_guard lock(mu_);
  return all_;
}

host::screen::Events Screen::Watching() const {
  std::lock_guard lock(mu_);
  return events_;
}

base::Result<std::shared_ptr<host::screen::Session>> Screen::Open() {
  return std::shared_ptr<host::screen::Session>(std::make_shared<Session>(shared_from_this()));
}

host::screen::Pixels Screen::Size() {
  std::lock_guard lock(mu_);
  return {shown_.w & ~1, shown_.h & ~1};
}

double Screen::Scale() {
  std::lock_guard lock(mu_);
  return shown_.dpi <= 0 ? 1.0 : shown_.dpi / 96.0;
}

void Screen::Watch(host::screen::Events events) {
  std::lock_guard lock(mu_);
  events_ = std::move(events);
}

host::screen::DisplayList Screen::List() {
  Look();
  std::lock_guard lock(mu_);
  return {Listed(all_), shown_.Id()};
}

bool Screen::Serves(const std::type_info& ability) const {
  if (ability == typeid(host::screen::Locker) || ability == typeid(host::screen::Attender)) return lock_ != nullptr;
  return true;
}
bool Screen::Lockable() { return lock_ && lock_->Lockable(); }
bool Screen::Locked() { return lock_ && lock_->Locked(); }
bool Screen::Secure() { return lock_ && lock_->Secure(); }
void Screen::Lock() {
  if (lock_) lock_->Lock();
}
std::string Screen::Unlock(std::string_view text) { return lock_ ? lock_->Unlock(text) : "failed"; }
bool Screen::CanAttend() { return lock_ && lock_->CanAttend(); }
bool Screen::Attend() { return lock_ && lock_->Attend(); }

bool Screen::Show(std::string_view uuid, uint32_t id) {
  Monitor before;
  {
    std::lock_guard lock(mu_);
    before = shown_;
    want_uuid_ = std::string(uuid);
    want_id_ = id;
  }
  Look();
  std::lock_guard lock(mu_);
  return !SameShown(before, shown_);
}

Session::Session(std::shared_ptr<Screen> screen) : scr_(std::move(screen)) {
  if (auto desk = scr_->system().Desk()) {
    inputs_ = std::make_unique<Inputs>(desk, [scr = scr_.get()] { return scr->Shown(); });
  }
}

Session::~Session() { Close(); }

void Session::Join(std::unique_lock<std::mutex>& lock, Nanos limit) {
  std::shared_ptr<host::screen::Pump> pump;
  {
    std::lock_guard l(pump_mu_);
    pump = std::move(pump_);
  }
  if (!pump) return;
  lock.unlock();
  if (!pump->Stop(limit)) {
    // A driver that never answers keeps its thread; it holds what it uses.
    base::Logf("winscreen: the picture's task didn't end within %v; it is left to finish alone", limit);
  }
  lock.lock();
}

void Session::Refresh() {
  std::lock_guard lock(pump_mu_);
  if (pump_) pump_->Refresh();
}

void Session::Close() {
  closed_.store(true);
  if (inputs_) inputs_->Stop();
  std::unique_lock lock(mu_);
  Join(lock, scr_->config().close_limit);
}

base::Result<std::shared_ptr<host::video::Encoder>> Session::Encode(const host::video::Options& options) {
  std::unique_lock lock(mu_);
  Join(lock, scr_->config().end_limit);
  if (closed_.load()) return base::Fail("the viewer session is closed");

  trying_card.store(false);
  trying_duplication.store(false);
  const Timings& t = scr_->config().timings;
  auto pump = std::make_shared<host::screen::Pump>(
      NewStream(shared_from_this(), options),
      host::screen::PumpSettings{.name = "winscreen",
                                 .fps = options.fps <= 0 ? 60 : std::clamp(options.fps, 15, 120),
                                 .kbps = options.bitrate_kbps,
                                 .refine = {t.reencode_first, t.reencode_second},
                                 .report = t.stats});
  pump->Start();
  auto started = pump->Started(scr_->config().start_limit);
  {
    std::lock_guard l(pump_mu_);
    pump_ = pump;
  }
  if (!started) {
    // The start hangs in a driver: stop it and keep clear of that way.
    const bool card = trying_card.load();
    {
      std::lock_guard l(lmu_);
      if (card) {
        learnt_.CardGone("no_start", "the graphics card's encoder didn't start");
      } else if (trying_duplication.load()) {
        learnt_.no_duplication = true;
        learnt_.gave_up_at = Clock::now();
      }
    }
    const std::string text = base::Sprintf("the picture didn't start within %v", scr_->config().start_limit);
    base::Logf("winscreen: picture: %s: %s", "no_start", text);
    Join(lock, scr_->config().end_limit);
    return base::Fail(text);
  }
  if (!*started) {
    Join(lock, scr_->config().end_limit);
    return base::Fail(started->error());
  }
  if (closed_.load()) Join(lock, scr_->config().close_limit);  // closed while starting: halted at once
  return pump->encoder();
}

std::string Session::String() {
  const Monitor m = scr_->Shown();
  const int percent = static_cast<int>(m.Scale() * 100 + 0.5);
  return base::Sprintf("Windows's display %s, %d×%d at %d%%", m.name.empty() ? m.device : m.name, m.w & ~1,
                       m.h & ~1, percent);
}

void Session::Button(int32_t code, bool down) {
  if (inputs_) return inputs_->Button(code, down);
  if (auto* in = scr_->system().Input()) in->Button(code, down);
}
void Session::Key(uint32_t code, bool down) {
  if (inputs_) return inputs_->Key(code, down);
  if (auto* in = scr_->system().Input()) in->Key(code, down);
}
void Session::Keysym(uint32_t keysym, bool down) {
  if (inputs_) return inputs_->Keysym(keysym, down);
  if (auto* in = scr_->system().Input()) in->Keysym(keysym, down);
}
void Session::MoveBy(double dx, double dy) {
  if (inputs_) return inputs_->MoveBy(dx, dy);
  if (auto* in = scr_->system().Input()) in->MoveBy(dx, dy);
}
void Session::MoveTo(double x, double y) {
  if (inputs_) return inputs_->MoveTo(x, y);
  if (auto* in = scr_->system().Input()) in->MoveTo(x, y);
}
void Session::Scroll(double dx, double dy, uint32_t flags) {
  if (inputs_) return inputs_->Scroll(dx, dy, flags);
  if (auto* in = scr_->system().Input()) in->Scroll(dx, dy, flags);
}

std::string Session::How() const {
  std::lock_guard lock(how_mu_);
  return how_;
}

void Session::SetHow(std::string how) {
  std::lock_guard lock(how_mu_);
  how_ = std::move(how);
}

Ladder Session::Learnt() const {
  std::lock_guard lock(lmu_);
  return learnt_;
}

Ladder::Ways Session::Ways() {
  const std::string encoder = scr_->system().Env("QM_WIN_ENCODER");
  const bool want_card = (card_asked_.load() || encoder == "hardware") && encoder != "software";
  const bool force_gdi = scr_->system().Env("QM_WIN_CAPTURE") == "gdi";
  std::lock_guard lock(lmu_);
  return learnt_.Choose(Clock::now(), want_card, force_gdi, scr_->config().timings.give_up);
}

void Session::CardGone(const std::string& why, const std::string& failure) {
  std::lock_guard lock(lmu_);
  learnt_.CardGone(why, failure);
}

bool Session::SilentStart() {
  std::lock_guard lock(lmu_);
  return learnt_.SilentStart(Clock::now());
}

void Session::EndedEarly(bool hardware, bool duplication, const std::string& why) {
  std::lock_guard lock(lmu_);
  learnt_.EndedEarly(Clock::now(), hardware, duplication, why);
}

void Session::Pictured(bool duplication) {
  std::lock_guard lock(lmu_);
  learnt_.Pictured(duplication);
}

void Session::DuplicationWorks() {
  std::lock_guard lock(lmu_);
  learnt_.DuplicationWorks();
}

}  // namespace quillmere::winscreen

// The host's side of the screen's own events and of the display choice: why
// the picture waits, pointer shapes for phones that draw the pointer, a
// changed screen, the display list and switching, and the cursor records.

#include "host/adapter.h"

#include <bit>
#include <condition_variable>
#include <cmath>
#include <tuple>

#include <boost/asio/post.hpp>

#include "core/base/log.h"
#include "core/protocol/kinds.h"
#include "host/link.h"

namespace quillmere::host {

namespace {

// WaitSaid passes no empty reason here. A word without its own branch gets the general last
// sentence, so a reason new to this list still gives the phone something to show.
const char* ReasonText(const std::string& reason) {
  if (reason == "locked") return "This PC is locked. Its picture comes back once someone signs in at it.";
  if (reason == "secure_desktop") {
    return "Windows is asking something on this PC (a UAC question or its sign-in screen). The picture comes back "
           "once it's answered there.";
  }
  if (reason == "no_desktop") return "This computer's desktop isn't answering. Quillmere keeps trying.";
  if (reason == "no_video") {
    return "This PC's Windows has no video features, so its screen can't be shown. On Windows N and KN editions, add "
           "Microsoft's free Media Feature Pack (Settings, Apps, Optional features), then restart the PC.";
  }
  return "This PC's screen can't be shown right now. Quillmere keeps trying.";
}

}  // namespace

// A broken session counts as none, though session_ goes on holding it until Open or Close moves it
// out.
std::shared_ptr<screen::Session> RemoteSession::Current() {
  std::lock_guard lock(mu_);
  return session_ && session_->Alive() ? session_ : nullptr;
}

// The lock is let go between finding no live session and storing the new one. Keeping to the lane
// is what stops two callers from both opening one in that gap.
std::shared_ptr<screen::Session> RemoteSession::Open(const std::function<void(screen::Session&)>& opened) {
  std::shared_ptr<screen::Session> dead;
  {
    std::lock_guard lock(mu_);
    if (session_ && session_->Alive()) return session_;
    dead = std::move(session_);
  }
  if (dead) dead->Close();
  // Asked after the dead session is closed, so a broken one is let go even when the pause forbids
  // a new one.
  if (Resting()) return nullptr;
  auto made = scr_.Open();
  if (!made) {
    std::lock_guard lock(mu_);
    failed_at_ = base::Clock::now();
    base::Logf("host: remote session: %v", made.error());
    return nullptr;
  }
  base::Logf("host: remote session on %s", (*made)->String());
  // Runs before session_ is set, so Current can't hand the session to input until its pointer has
  // been placed.
  if (opened) opened(**made);
  std::lock_guard lock(mu_);
  session_ = *made;
  return session_;
}

bool RemoteSession::Resting() {
  std::lock_guard lock(mu_);
  // With a retry_ of 5 s and a failure at 10 s, this is true at 14 s and false from 15 s on.
  // Without a failure there is no pause.
  return failed_at_ && base::Clock::now() - *failed_at_ < retry_;
}

void RemoteSession::Close() {
  std::shared_ptr<screen::Session> s;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock and closed after it, so a slow Close doesn't hold up Current.
    s = std::move(session_);
  }
  if (s) s->Close();
}

ScreenAdapter::ScreenAdapter(screen::Screen& scr, base::Loop& loop, const base::Lifetime& life,
                             const Durations& waits)
    : scr_(scr),
      strand_(loop.NewStrand()),
      life_(life),
      waits_(waits),
      session_(scr, waits.session_retry),
      lane_(loop) {
  const screen::Pixels size = scr_.Size();
  ptr_.Resize(size.w, size.h);
  // The model starts in the middle of the display, 960, 540 on 1920×1080. OnMove isn't set yet, so
  // this sends no CURSOR.
  ptr_.To(size.w / 2.0, size.h / 2.0);
}

void ScreenAdapter::Join(Picture picture) {
  picture_ = std::move(picture);
  // Set after picture_ is stored, because a move leads to SendCursor, which calls
  // picture_.watcher.
  ptr_.OnMove([this] { Moved(); });
}

void ScreenAdapter::Attach() {
  auto* watched = screen::As<screen::Watched>(&scr_);
  if (watched == nullptr) return;
  screen::Events events;
  events.pointer = [this](double x, double y, bool visible) { ptr_.Seen(x, y, visible); };
  events.shape = [this](const screen::Shape& shape) { ShapeSeen(shape); };
  // ScreenChanged asks the screen for its size and displays, which may wait, so it goes to the
  // lane. The shape and waiting handlers just store what they got and post to the strand.
  events.changed = [this] { OnLane([this] { ScreenChanged(); }); };
  events.waiting = [this](const std::string& reason) { PictureWaits(reason); };
  watched->Watch(std::move(events));
}

void ScreenAdapter::Detach() {
  if (auto* watched = screen::As<screen::Watched>(&scr_)) watched->Watch({});
}

std::shared_ptr<screen::Session> ScreenAdapter::Session() {
  auto s = session_.Current();
  // The exchange lets one caller queue the opening. Further input arriving before it runs finds
  // the flag set and queues nothing.
  if (!s && !opening_.exchange(true)) {
    OnLane([this] {
      // Cleared before the opening starts, so a call made meanwhile may queue one more. That costs
      // little: Open then returns the live session, or null during the pause.
      opening_ = false;
      (void)OpenSession();
    });
  }
  return s;
}

std::shared_ptr<screen::Session> ScreenAdapter::OpenSession() {
  return session_.Open([this](screen::Session& s) {
    // A watched screen reports its pointer to the model itself. On others the session's pointer is
    // put where the model has it, so that relative moves start from the same place.
    if (Watched()) return;
    const PointerModel::Point at = ptr_.At();
    s.MoveTo(at.x, at.y);
  });
}

// Blocks the caller. On the lane itself it would use up the whole wait, since the step it waits
// for is queued behind it.
std::shared_ptr<screen::Session> ScreenAdapter::SessionWithin(base::Duration wait) {
  if (auto s = session_.Current()) return s;
  struct Opened {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<screen::Session> session;
  };
  // Shared with the step, because an opening that ends after the caller gave up still writes its
  // result here.
  auto opened = std::make_shared<Opened>();
  AfterOpening([opened](std::shared_ptr<screen::Session> s) {
    std::lock_guard lock(opened->mu);
    opened->session = std::move(s);
    opened->done = true;
    opened->cv.notify_all();
  });
  std::unique_lock lock(opened->mu);
  // The predicate covers an opening that finished before the wait began, and spurious wakeups.
  // After a timeout session is still null, the same answer as for a failed opening.
  opened->cv.wait_for(lock, wait, [&] { return opened->done; });
  return opened->session;
}

void ScreenAdapter::AfterOpening(std::function<void(std::shared_ptr<screen::Session>)> then) {
  OnLane([this, then = std::move(then)] { then(OpenSession()); });
}

void ScreenAdapter::OnLane(std::function<void()> step) {
  lane_.Work(life_.Guard([step = std::move(step)](std::stop_token) { step(); }));
}

// The pointer.

void ScreenAdapter::PointTo(screen::Input& in, double x, double y) {
  // The session gets the point the model returns, not the raw x and y, so the two agree on where
  // the pointer is.
  const PointerModel::Point p = ptr_.To(x, y);
  in.MoveTo(p.x, p.y);
}

void ScreenAdapter::PointBy(screen::Input& in, double dx, double dy) {
  // A NaN added to a position leaves it NaN after all later moves too, so such a step is dropped
  // before it reaches the model or the session.
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  ptr_.By(dx, dy);
  // Unclamped: the screen keeps its own pointer on the shown display.
  in.MoveBy(dx, dy);
}

void ScreenAdapter::PointerOntoScreen() {
  if (!ptr_.IsAway()) return;
  auto session = Session();
  if (!session) return;
  const PointerModel::Point size = ptr_.Size();
  PointTo(*session, size.x / 2, size.y / 2);
}

void ScreenAdapter::Moved() {
  // At most one CURSOR each 60th of a second: moves meanwhile fold into the next.
  constexpr base::Duration kGap = std::chrono::nanoseconds(16'666'666);
  base::Duration wait{};
  {
    std::lock_guard lock(mu_);
    // The record already due reads the position when it is sent, so it will carry this move as
    // well.
    if (cursor_due_) return;
    cursor_due_ = true;
    const auto now = base::Clock::now();
    // If the last record went out 10 ms ago, the wait is about 6.7 ms. If it is older than the
    // gap, wait stays zero and the record goes at once.
    if (cursor_at_ + kGap > now) wait = std::chrono::duration_cast<base::Duration>(cursor_at_ + kGap - now);
  }
  base::After(strand_, wait, life_, [this] { SendCursor(); });
}

void ScreenAdapter::SendCursor() {
  {
    std::lock_guard lock(mu_);
    // Cleared before the position is read below. A move that comes after the read then schedules a
    // record of its own, and the final position isn't lost.
    cursor_due_ = false;
    cursor_at_ = base::Clock::now();
  }
  auto w = picture_.watcher();
  if (!w || w->video_off.load()) return;
  const PointerModel::Normal n = ptr_.Normalized();
  w->SendCursor(n.visible, n.x, n.y);
}

// Reasons.

void ScreenAdapter::PictureWaits(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    // A repeated reason sends nothing. An empty one counts as a change and tells the watcher that
    // the wait is over.
    if (wait_ == reason) return;
    wait_ = reason;
  }
  TellWatcher();
}

void ScreenAdapter::PictureStuck(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    // A reason that stands is said again: the watcher may be new.
    if (stuck_ == reason && reason.empty()) return;
    stuck_ = reason;
  }
  if (!reason.empty()) base::Logf("host: the phone is told the picture can't be shown (%s)", reason);
  TellWatcher();
}

void ScreenAdapter::TellWatcher() {
  boost::asio::post(strand_, life_.Guard([this] {
    // The watcher is looked up when the step runs, so the STATUS goes to whoever watches then.
    if (auto w = picture_.watcher()) w->StatusWith(std::nullopt);
  }));
}

std::pair<std::string, std::string> ScreenAdapter::WaitSaid(const Link& link) {
  // A link that isn't the watcher is given no reason, as the wait concerns the watcher's picture.
  if (picture_.watcher().get() != &link) return {};
  std::string reason;
  {
    std::lock_guard lock(mu_);
    // The screen's own reason goes before the host's; stuck_ shows through once wait_ is empty.
    reason = wait_.empty() ? stuck_ : wait_;
  }
  if (reason.empty()) return {};
  return {ReasonText(reason), reason == kNoDesktop ? "desktop" : reason};
}

StatusFacts ScreenAdapter::Facts(const Link& link) {
  StatusFacts f;
  std::tie(f.points_w, f.points_h) = Points();
  // locked is left unset when the screen can't be locked, which keeps that apart from a plain "not
  // locked".
  if (auto* l = screen::As<screen::Locker>(&scr_); l != nullptr && l->Lockable()) f.locked = l->Locked();
  std::tie(f.wait_text, f.wait_why) = WaitSaid(link);
  return f;
}

// Scale and points.

double ScreenAdapter::Scale() {
  if (auto* s = screen::As<screen::Scaled>(&scr_)) {
    const double v = s->Scale();
    // Points divides by this value. Zero, negative, infinite and NaN scales all fail the test, and
    // the 1 below makes points equal to pixels.
    if (v > 0 && std::isfinite(v)) return v;
  }
  return 1;
}

std::pair<int, int> ScreenAdapter::Points() {
  const double scale = Scale();
  const PointerModel::Point size = ptr_.Size();
  // 2880×1800 pixels at scale 2 give 1440×900 points; 1366 at 1.5 is 910.67 and rounds to 911.
  return {static_cast<int>(std::round(size.x / scale)), static_cast<int>(std::round(size.y / scale))};
}

// Pointer shapes.

void ScreenAdapter::ShapeSeen(const screen::Shape& shape) {
  {
    std::lock_guard lock(mu_);
    shape_ = shape;
  }
  boost::asio::post(strand_, life_.Guard([this] {
    auto w = picture_.watcher();
    if (!w) return;
    std::optional<screen::Shape> latest;
    {
      std::lock_guard lock(mu_);
      // Read when the step runs, not when it was posted: if two shapes came in between, the newer
      // one is sent.
      latest = shape_;
    }
    if (latest) w->SendShape(*latest);
  }));
}

// A changed screen.

void ScreenAdapter::ScreenChanged() {
  const screen::Pixels size = scr_.Size();
  // Done before looking for a watcher, so the model has the new size even when nobody watches.
  ptr_.Resize(size.w, size.h);
  auto w = picture_.watcher();
  if (!w) return;
  base::Logf("host: the screen changed: %d×%d now", size.w, size.h);
  w->StatusWith(std::nullopt);
  SendDisplays(*w);
  // Last, so the watcher has the new status and display list before its stream is made again. With
  // its video off there is no stream to renew.
  if (!w->video_off.load()) picture_.watch(w);
}

// Displays.

void ScreenAdapter::SendDisplays(Link& link) {
  auto* d = screen::As<screen::Displays>(&scr_);
  if (d == nullptr) return;
  const Asks asks = link.Asked();
  if (!asks.displays) return;
  const screen::DisplayList list = d->List();
  base::Json displays = base::Json::array();
  for (const auto& one : list.displays) displays.push_back(screen::DisplayJson(one));
  base::Json j;
  j["displays"] = std::move(displays);
  // preferred is what the phone asked for and showing what is on now. They differ while a window
  // is followed to another display.
  j["preferred"] = asks.display.value_or("");
  j["selectable"] = list.displays.size() >= 2;
  j["showing"] = list.shown;
  (void)link.Send(protocol::kDisplayList, base::WriteJson(j, base::kJsonSorted));
}

void ScreenAdapter::SelectDisplay(const std::shared_ptr<Link>& link, std::span<const uint8_t> payload) {
  auto* d = screen::As<screen::Displays>(&scr_);
  if (d == nullptr || picture_.watcher() != link) return;
  // The payload is copied because the span doesn't own its bytes and the step runs after this call
  // has returned.
  OnLane([this, d, link, payload = base::Bytes(payload.begin(), payload.end())] { SelectOnLane(*d, link, payload); });
}

void ScreenAdapter::SelectOnLane(screen::Displays& d, const std::shared_ptr<Link>& link, const base::Bytes& payload) {
  std::string uuid;
  uint32_t id = 0;
  if (auto j = base::ParseJson(base::AsText(payload)); j && j->is_object()) {
    if (auto it = j->find("uuid"); it != j->end() && it->is_string()) uuid = it->get<std::string>();
    // A negative, fractional or larger than 32-bit id is passed over and leaves id at 0, which
    // counts as none given.
    if (auto it = j->find("id"); it != j->end() && it->is_number_unsigned() &&
                                 it->get<uint64_t>() <= UINT32_MAX) {
      id = static_cast<uint32_t>(it->get<uint64_t>());
    }
  }
  // The id matters when no uuid came. If no display has it, uuid stays empty, just as for a
  // payload that names nothing.
  if (uuid.empty() && id != 0) {
    for (const auto& one : d.List().displays) {
      if (one.id == id) uuid = one.uuid;
    }
  }
  // Stored on the link first, since ScreenChanged may renew the stream and ShowAsked then reads
  // the choice from there.
  link->SetAskedDisplay(uuid);
  {
    std::lock_guard lock(mu_);
    followed_ = {};  // the phone's own choice wins over a window followed before
  }
  ShowDisplay(link, uuid);
}

void ScreenAdapter::FollowWindow(const std::shared_ptr<Link>& link, int x, int y, int w, int h) {
  auto* d = screen::As<screen::Displays>(&scr_);
  if (d == nullptr || picture_.watcher() != link || !link->Asked().displays) return;
  OnLane([this, d, link, x, y, w, h] { FollowOnLane(*d, link, x, y, w, h); });
}

void ScreenAdapter::FollowOnLane(screen::Displays& d, const std::shared_ptr<Link>& link, int x, int y, int w, int h) {
  const screen::DisplayList list = d.List();
  auto holding = screen::Holding(list.displays, x, y, w, h);
  // Nothing to do when no display holds the window, when there is just one display, or when the
  // right one is already shown.
  if (!holding || list.displays.size() < 2 || holding->id == list.shown) return;
  base::Logf("displays: following a window to display %d", holding->id);
  {
    // The new stream shows the display the link asked for: for this link it
    // shows the followed one instead, until the phone asks for a display.
    std::lock_guard lock(mu_);
    followed_ = {link, holding->uuid, link->Asked().display};
  }
  ShowDisplay(link, holding->uuid);
}

void ScreenAdapter::ShowDisplay(const std::shared_ptr<Link>& link, const std::string& uuid) {
  auto* d = screen::As<screen::Displays>(&scr_);
  if (d == nullptr) return;
  if (!d->Show(uuid, 0)) {
    SendDisplays(*link);  // the phone shows the display that stays
    return;
  }
  const int64_t before = ptr_.Reports();
  ScreenChanged();
  PointerBack(link, before, 0);
}

// Waits by setting a timer again, so the strand stays free. After 40 tries of 25 ms, about a
// second, it goes on without a report.
void ScreenAdapter::PointerBack(const std::shared_ptr<Link>& link, int64_t before, int tries) {
  // Once the screen says where its pointer is on the new display, bring it there if it is away.
  if (ptr_.Reports() == before && tries < 40) {
    base::After(strand_, std::chrono::milliseconds(25), life_,
                [this, link, before, tries] { PointerBack(link, before, tries + 1); });
    return;
  }
  base::After(strand_, std::chrono::milliseconds(50), life_, [this, link] {
    // Checked again after the delay, because another link may have become the watcher meanwhile.
    if (picture_.watcher() == link) PointerOntoScreen();
  });
}

void ScreenAdapter::ShowAsked(Link& link) {
  if (!Watched()) return;
  if (auto* d = screen::As<screen::Displays>(&scr_)) {
    const Asks asks = link.Asked();
    std::string uuid = asks.displays ? asks.display.value_or("") : "";
    {
      std::lock_guard lock(mu_);
      // Say the link asked for A and a window was followed to B. A new stream still shows B while
      // the ask is A; once the phone asks for C, the two differ and C is shown. The weak pointer
      // keeps an ended link from matching.
      if (followed_.link.lock().get() == &link && followed_.asked == asks.display) uuid = followed_.uuid;
    }
    d->Show(uuid, 0);
  }
  // The model is resized directly here. ScreenChanged would ask for the watcher's stream again
  // while that stream is still to be made.
  const screen::Pixels size = scr_.Size();
  ptr_.Resize(size.w, size.h);
}

}  // namespace quillmere::host

// The host's side of the screen's own events and of the display choice: why
// the picture waits, pointer shapes for phones that draw the pointer, a
// changed screen, the display list and switching, and clicks that land while
// the real pointer is off the shown display.

#include <bit>
#include <cmath>
#include <tuple>

#include "base/log.h"
#include "host/host.h"
#include "host/kinds.h"

namespace quillmere::host {

namespace {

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

void Host::WatchScreen() {
  auto* watched = screen::As<screen::Watched>(scr_);
  if (watched == nullptr) return;
  screen::Events events;
  events.Pointer = [this](double x, double y, bool visible) { ptr_.Seen(x, y, visible); };
  events.Shape = [this](const screen::Shape& shape) { ShapeSeen(shape); };
  events.Changed = [this] { Spawn([this] { ScreenChanged(); }); };
  events.Waiting = [this](const std::string& reason) { PictureWaits(reason); };
  watched->Watch(std::move(events));
}

// Reasons.

void Host::PictureWaits(const std::string& reason) {
  {
    std::lock_guard lock(real_.mu);
    if (real_.wait == reason) return;
    real_.wait = reason;
  }
  TellWaits();
}

void Host::PictureStuck(const std::string& reason) {
  {
    std::lock_guard lock(real_.mu);
    if (real_.stuck == reason) return;
    real_.stuck = reason;
  }
  if (!reason.empty()) base::Logf("host: the phone is told the picture can't be shown (%s)", reason);
  TellWaits();
}

void Host::TellWaits() {
  Spawn([this] {
    std::lock_guard tell(real_.telling);
    std::shared_ptr<Link> w;
    {
      std::lock_guard lock(mu_);
      w = watcher_;
    }
    if (w) w->StatusWith(std::nullopt);
  });
}

std::pair<std::string, std::string> Host::WaitSaid(const Link* link) {
  {
    std::lock_guard lock(mu_);
    if (watcher_.get() != link) return {};
  }
  std::string reason;
  {
    std::lock_guard lock(real_.mu);
    reason = real_.wait.empty() ? real_.stuck : real_.wait;
  }
  if (reason.empty()) return {};
  return {ReasonText(reason), reason == kNoDesktop ? "desktop" : reason};
}

StatusFacts Host::Facts(const Link* link) {
  StatusFacts f;
  const auto [w, h] = Points();
  f.points_w = w;
  f.points_h = h;
  if (auto* l = screen::As<screen::Locker>(scr_); l != nullptr && l->Lockable()) f.locked = l->Locked();
  std::tie(f.wait_text, f.wait_why) = WaitSaid(link);
  return f;
}

// Scale and points.

double Host::Scale() {
  if (auto* s = screen::As<screen::Scaled>(scr_)) {
    const double v = s->Scale();
    if (v > 0 && std::isfinite(v)) return v;
  }
  return 1;
}

std::pair<int, int> Host::Points() {
  const double scale = Scale();
  const PointerModel::Point size = ptr_.Size();
  return {static_cast<int>(std::round(size.x / scale)), static_cast<int>(std::round(size.y / scale))};
}

// Pointer shapes.

void Host::ShapeSeen(const screen::Shape& shape) {
  {
    std::lock_guard lock(real_.mu);
    real_.shape = shape;
  }
  Spawn([this] {
    std::shared_ptr<Link> w;
    {
      std::lock_guard lock(mu_);
      w = watcher_;
    }
    if (!w) return;
    std::lock_guard sending(real_.sending);
    std::optional<screen::Shape> latest;
    {
      std::lock_guard lock(real_.mu);
      latest = real_.shape;
    }
    if (latest) w->SendShape(*latest);
  });
}

void Link::SendShape(const screen::Shape& shape) {
  if (!Asked().local_cursor || video_off_.load()) return;
  base::Bytes record(16 + shape.PNG.size());
  base::PutU32(&record[0], std::bit_cast<uint32_t>(shape.W));
  base::PutU32(&record[4], std::bit_cast<uint32_t>(shape.H));
  base::PutU32(&record[8], std::bit_cast<uint32_t>(shape.HotX));
  base::PutU32(&record[12], std::bit_cast<uint32_t>(shape.HotY));
  std::copy(shape.PNG.begin(), shape.PNG.end(), record.begin() + 16);
  (void)Send(kCursorShape, record);
}

// A changed screen.

void Host::ScreenChanged() {
  std::lock_guard changing(real_.changing);
  const screen::Pixels size = scr_->Size();
  ptr_.Resize(size.w, size.h);
  std::shared_ptr<Link> w;
  {
    std::lock_guard lock(mu_);
    w = watcher_;
  }
  if (!w) return;
  base::Logf("host: the screen changed: %d×%d now", size.w, size.h);
  w->StatusWith(std::nullopt);
  SendDisplays(*w);
  if (!w->video_off_.load()) Watch(w);
}

// Displays.

void Host::SendDisplays(Link& link) {
  auto* d = screen::As<screen::Displays>(scr_);
  if (d == nullptr) return;
  const Asks asks = link.Asked();
  if (!asks.displays) return;
  const screen::DisplayList list = d->List();
  base::Json displays = base::Json::array();
  for (const auto& one : list.displays) displays.push_back(screen::DisplayJson(one));
  base::Json j;
  j["displays"] = std::move(displays);
  j["preferred"] = asks.display.value_or("");
  j["selectable"] = list.displays.size() >= 2;
  j["showing"] = list.shown;
  (void)link.Send(kDisplayList, base::WriteJson(j, base::kJsonSorted));
}

void Host::SelectDisplay(const std::shared_ptr<Link>& link, std::span<const uint8_t> payload) {
  auto* d = screen::As<screen::Displays>(scr_);
  if (d == nullptr || !Watching(link.get())) return;
  std::string uuid;
  uint32_t id = 0;
  if (auto j = base::ParseJson(base::AsText(payload)); j && j->is_object()) {
    if (auto it = j->find("uuid"); it != j->end() && it->is_string()) uuid = it->get<std::string>();
    if (auto it = j->find("id"); it != j->end() && it->is_number_unsigned() &&
                                 it->get<uint64_t>() <= UINT32_MAX) {
      id = static_cast<uint32_t>(it->get<uint64_t>());
    }
  }
  if (uuid.empty() && id != 0) {
    for (const auto& one : d->List().displays) {
      if (one.ID == id) uuid = one.UUID;
    }
  }
  {
    std::lock_guard lock(link->amu_);
    link->ask_.display = uuid;
  }
  ShowDisplay(link, uuid);
}

void Host::FollowWindow(const std::shared_ptr<Link>& link, int x, int y, int w, int h) {
  auto* d = screen::As<screen::Displays>(scr_);
  if (d == nullptr || !Watching(link.get()) || !link->Asked().displays) return;
  const screen::DisplayList list = d->List();
  auto holding = screen::Holding(list.displays, x, y, w, h);
  if (!holding || list.displays.size() < 2 || holding->ID == list.shown) return;
  base::Logf("displays: following a window to display %d", holding->ID);
  ShowDisplay(link, holding->UUID);
}

void Link::FollowWindow(int x, int y, int w, int h) { h_.FollowWindow(shared_from_this(), x, y, w, h); }

void Host::ShowDisplay(const std::shared_ptr<Link>& link, const std::string& uuid) {
  auto* d = screen::As<screen::Displays>(scr_);
  if (d == nullptr) return;
  if (!d->Show(uuid, 0)) {
    SendDisplays(*link);  // the phone shows the display that stays
    return;
  }
  const int64_t before = ptr_.Reports();
  ScreenChanged();
  Spawn([this, link, before] {
    // Once the screen says where its pointer is on the new display, bring it there if it is away.
    for (int i = 0; i < 40 && ptr_.Reports() == before; ++i) {
      if (!life_.SleepFor(std::chrono::milliseconds(25))) return;
    }
    if (!life_.SleepFor(std::chrono::milliseconds(50))) return;
    if (Watching(link.get())) PointerOntoScreen();
  });
}

void Host::ShowAsked(Link& link) {
  if (screen::As<screen::Watched>(scr_) == nullptr) return;
  if (auto* d = screen::As<screen::Displays>(scr_)) {
    const Asks asks = link.Asked();
    d->Show(asks.displays ? asks.display.value_or("") : "", 0);
  }
  const screen::Pixels size = scr_->Size();
  ptr_.Resize(size.w, size.h);
}

void Host::PointerOntoScreen() {
  if (!ptr_.IsAway()) return;
  auto session = Session();
  if (!session) return;
  const PointerModel::Point size = ptr_.Size();
  PointTo(*session, size.x / 2, size.y / 2);
}

// Clicks while the pointer is away.

bool Link::ClicksElsewhere(uint8_t button, bool down) {
  if (screen::As<screen::Watched>(h_.scr_) == nullptr || h_.IsDeck(this)) return false;
  bool bring = false;
  bool drop = false;
  {
    std::lock_guard lock(imu_);
    if (!down) {
      drop = dropped_.erase(button) > 0;
    } else if (h_.ptr_.IsAway()) {
      dropped_.insert(button);
      bring = drop = true;
    } else {
      dropped_.erase(button);
    }
  }
  // The press only brings the pointer back; the session's input is not taken under imu.
  if (bring) h_.PointerOntoScreen();
  return drop;
}

}  // namespace quillmere::host

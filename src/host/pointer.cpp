// The pointer model, the moves the phone makes through it, and the cursor
// task that tells the watcher where the pointer is, at most 60 times a second.

#include "host/pointer.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "host/host.h"
#include "host/kinds.h"

namespace quillmere::host {

PointerModel::Point PointerModel::ClampLocked(double x, double y) const {
  // A value that is no number (a phone may send one) leaves that axis where it is.
  if (!std::isfinite(x)) x = x_;
  if (!std::isfinite(y)) y = y_;
  return {std::min(std::max(x, 0.0), std::max(w_ - 1, 0.0)), std::min(std::max(y, 0.0), std::max(h_ - 1, 0.0))};
}

PointerModel::Point PointerModel::To(double x, double y) {
  Point p;
  {
    std::lock_guard lock(mu_);
    p = ClampLocked(x, y);
    x_ = p.x;
    y_ = p.y;
  }
  Wake();
  return p;
}

void PointerModel::By(double dx, double dy) {
  {
    std::lock_guard lock(mu_);
    const Point p = ClampLocked(x_ + dx, y_ + dy);
    x_ = p.x;
    y_ = p.y;
  }
  Wake();
}

PointerModel::Point PointerModel::At() {
  std::lock_guard lock(mu_);
  return {x_, y_};
}

PointerModel::Point PointerModel::Size() {
  std::lock_guard lock(mu_);
  return {w_, h_};
}

void PointerModel::Resize(int w, int h) {
  {
    std::lock_guard lock(mu_);
    w_ = w;
    h_ = h;
    const Point p = ClampLocked(x_, y_);
    x_ = p.x;
    y_ = p.y;
  }
  Wake();
}

void PointerModel::Seen(double x, double y, bool visible) {
  {
    std::lock_guard lock(mu_);
    // NaN compares false everywhere, so it would pass as on the display.
    away_ = !(x >= 0 && y >= 0 && x < w_ && y < h_);
    ++said_;
    if (!away_) {
      x_ = x;
      y_ = y;
    }
    hidden_ = !visible;
  }
  Wake();
}

int64_t PointerModel::Reports() {
  std::lock_guard lock(mu_);
  return said_;
}

bool PointerModel::IsAway() {
  std::lock_guard lock(mu_);
  return away_;
}

PointerModel::Normal PointerModel::Normalized() {
  std::lock_guard lock(mu_);
  Normal n;
  n.visible = !hidden_;
  if (w_ > 0 && h_ > 0) {
    n.x = static_cast<float>(x_ / w_);
    n.y = static_cast<float>(y_ / h_);
  }
  return n;
}

void PointerModel::Wake() {
  {
    std::lock_guard lock(mu_);
    moved_ = true;
  }
  cv_.notify_one();
}

bool PointerModel::Woken(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(cv_, lock, [&] { return moved_; })) return false;
  moved_ = false;
  return true;
}

void Host::PointTo(screen::Input& in, double x, double y) {
  const PointerModel::Point p = ptr_.To(x, y);
  in.MoveTo(p.x, p.y);
}

void Host::PointBy(screen::Input& in, double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  ptr_.By(dx, dy);
  // Unclamped: the screen keeps its own pointer on the shown display.
  in.MoveBy(dx, dy);
}

void Host::CursorLoop() {
  constexpr auto kGap = std::chrono::nanoseconds(16'666'666);
  while (ptr_.Woken(life_)) {
    std::shared_ptr<Link> w;
    {
      std::lock_guard lock(mu_);
      w = watcher_;
    }
    if (w && !w->video_off_.load()) {
      const PointerModel::Normal n = ptr_.Normalized();
      w->SendCursor(n.visible, n.x, n.y);
    }
    if (!life_.SleepFor(std::chrono::duration_cast<base::Duration>(kGap))) return;
  }
}

void Link::SendCursor(bool visible, float x, float y) {
  const float v = visible ? 1.0f : 0.0f;
  {
    std::lock_guard lock(wmu_);
    if (cursor_sent_ && cursor_[0] == x && cursor_[1] == y && cursor_[2] == v) return;
    cursor_ = {x, y, v};
    cursor_sent_ = true;
  }
  uint8_t record[9];
  base::PutU32(&record[0], std::bit_cast<uint32_t>(x));
  base::PutU32(&record[4], std::bit_cast<uint32_t>(y));
  record[8] = visible ? 1 : 0;
  (void)Send(kCursor, record);
}

}  // namespace quillmere::host

// The pointer model.

#include "host/pointer.h"

#include <algorithm>
#include <bit>
#include <cmath>


namespace quillmere::host {

// The caller must hold mu_, since this reads the stored position and size. The highest position is
// one less than the size: on a width of 1920, an x of 2880 becomes 1919. With a size of 0 the
// inner max keeps the upper bound at 0 instead of -1.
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
  // The lock's block has ended by now. The callback may ask for At() or Normalized(), which take
  // the same non-recursive mutex, so calling it under the lock would deadlock.
  Wake();
  return p;
}

void PointerModel::By(double dx, double dy) {
  {
    std::lock_guard lock(mu_);
    // The old position is read and replaced under one lock, so two moves at once both count.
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
    // While the pointer is away, x_ and y_ keep the last position on the display.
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
  // Without a size the division would have a zero divisor, so n keeps its default of 0.5 on both
  // axes.
  if (w_ > 0 && h_ > 0) {
    n.x = static_cast<float>(x_ / w_);
    n.y = static_cast<float>(y_ / h_);
  }
  return n;
}

void PointerModel::Wake() {
  if (moved_) moved_();
}

}  // namespace quillmere::host

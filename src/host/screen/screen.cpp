#include "host/screen/screen.h"

#include <algorithm>
#include <limits>

namespace quillmere::host::screen {

const base::Error& ErrNoVideo() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("no video features on this system"));
  return e;
}

const base::Error& ErrNoDesktop() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("the desktop isn't answering"));
  return e;
}

base::Json DisplayJson(const Display& d) {
  base::Json j = base::Json::object();
  j["id"] = d.id;
  j["uuid"] = d.uuid;
  j["name"] = d.name;
  j["x"] = d.x;
  j["y"] = d.y;
  j["w"] = d.w;
  j["h"] = d.h;
  j["pw"] = d.pixels_wide;
  j["ph"] = d.pixels_high;
  j["main"] = d.main;
  j["builtin"] = d.builtin;
  return j;
}

namespace {

double PixelScale(int pixels, int points) {
  if (pixels < 1 || points < 1) return 1;
  return double(pixels) / double(points);
}

int64_t Round(double v) { return int64_t(v + 0.5); }

// Distance along one axis from c to [lo, lo+len): 0 inside.
int64_t AxisDistance(int64_t c, int64_t lo, int64_t len) {
  if (c < lo) return lo - c;
  if (c >= lo + len) return c - (lo + len) + 1;
  return 0;
}

}  // namespace

std::optional<Display> Holding(const std::vector<Display>& displays, int x, int y, int w, int h) {
  if (displays.empty()) return std::nullopt;
  const int64_t cx = int64_t(x) + w / 2;
  const int64_t cy = int64_t(y) + h / 2;
  size_t best = 0;
  int64_t best_overlap = 0;
  int64_t best_distance = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < displays.size(); ++i) {
    const Display& d = displays[i];
    const int64_t rx = Round(PixelScale(d.pixels_wide, d.w) * d.x);
    const int64_t ry = Round(PixelScale(d.pixels_high, d.h) * d.y);
    const int64_t ow = std::min<int64_t>(int64_t(x) + w, rx + d.pixels_wide) - std::max<int64_t>(x, rx);
    const int64_t oh = std::min<int64_t>(int64_t(y) + h, ry + d.pixels_high) - std::max<int64_t>(y, ry);
    const int64_t overlap = ow < 1 || oh < 1 ? 0 : ow * oh;
    const int64_t distance = AxisDistance(cx, rx, d.pixels_wide) + AxisDistance(cy, ry, d.pixels_high);
    if (i == 0 || overlap > best_overlap || (overlap == 0 && best_overlap == 0 && distance < best_distance)) {
      best = i;
      best_overlap = overlap;
      best_distance = distance;
    }
  }
  return displays[best];
}

}  // namespace quillmere::host::screen

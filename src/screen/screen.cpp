#include "screen/screen.h"

#include <algorithm>
#include <limits>

namespace quillmere::screen {

const base::Error& ErrNoVideo() {
  static const base::Error e = base::Error::Sentinel("no video features on this system");
  return e;
}

base::Json DisplayJson(const Display& d) {
  base::Json j = base::Json::object();
  j["id"] = d.ID;
  j["uuid"] = d.UUID;
  j["name"] = d.Name;
  j["x"] = d.X;
  j["y"] = d.Y;
  j["w"] = d.W;
  j["h"] = d.H;
  j["pw"] = d.PixelsWide;
  j["ph"] = d.PixelsHigh;
  j["main"] = d.Main;
  j["builtin"] = d.Builtin;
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
    const int64_t rx = Round(PixelScale(d.PixelsWide, d.W) * d.X);
    const int64_t ry = Round(PixelScale(d.PixelsHigh, d.H) * d.Y);
    const int64_t ow = std::min<int64_t>(int64_t(x) + w, rx + d.PixelsWide) - std::max<int64_t>(x, rx);
    const int64_t oh = std::min<int64_t>(int64_t(y) + h, ry + d.PixelsHigh) - std::max<int64_t>(y, ry);
    const int64_t overlap = ow < 1 || oh < 1 ? 0 : ow * oh;
    const int64_t distance = AxisDistance(cx, rx, d.PixelsWide) + AxisDistance(cy, ry, d.PixelsHigh);
    if (i == 0 || overlap > best_overlap || (overlap == 0 && best_overlap == 0 && distance < best_distance)) {
      best = i;
      best_overlap = overlap;
      best_distance = distance;
    }
  }
  return displays[best];
}

}  // namespace quillmere::screen

/*
 * Draws a moving BGRA test picture and sums up per-frame timings into one line of text. Speed::Add
 * gathers totals frame by frame, and Speed::Line turns them into averages, rates and a 95th
 * percentile.
 */
#include "winscreen/probe.h"

#include <algorithm>

#include "base/format.h"
#include "winscreen/ladder.h"

namespace quillmere::winscreen {

void PatternInto(uint8_t* bgra, int w, int h, int stride, int i) {
  for (int y = 0; y < h; ++y) {
    uint8_t* p = bgra + size_t(y) * stride;
    for (int x = 0; x < w; ++x, p += 4) {
      // Each step of i shifts blue by 8 pixels: x = 0 at i = 1 gives 2, as x = 8 does at i = 0.
      // Values past 255 wrap around.
      p[0] = uint8_t((x + 8 * i) / 4);
      p[1] = uint8_t(y / 3);
      p[2] = uint8_t((x + y + 16 * i) / 8);
      p[3] = 255;
    }
  }
}

base::Bytes Pattern(int w, int h, int i) {
  base::Bytes out(size_t(w) * h * 4);
  PatternInto(out.data(), w, h, w * 4, i);
  return out;
}

void Speed::Add(const video::Frame& f) {
  ++frames;
  bytes += int64_t(f.data.size());
  capture += f.times.capture;
  convert += f.times.convert;
  wait += f.times.wait;
  encode += f.times.encode;
  // Each encode time is kept, since a percentile cannot be had from a sum.
  encodes.push_back(f.times.encode);
  w = f.w;
  h = f.h;
  hevc = f.hevc;
}

std::string Speed::Line(std::chrono::nanoseconds elapsed) const {
  // Returning here keeps the averages below from dividing by zero.
  if (frames == 0) return "no frames";
  const double s = std::chrono::duration<double>(elapsed).count();
  // Cuts to whole microseconds first: 1,234,567 ns becomes 1.234 ms.
  auto ms = [](std::chrono::nanoseconds d) { return double(d.count() / 1000) / 1000.0; };
  const double c = ms(capture) / frames, v = ms(convert) / frames, wt = ms(wait) / frames, e = ms(encode) / frames;
  return base::Sprintf(
      "%d×%d %s, %d frames (%.1f fps, %.1f Mbps): capture %.1f ms + crop %.1f + wait %.1f + encode %.1f (p95 %.1f) = "
      "%.1f ms before the network",
      w, h, hevc ? "H.265" : "H.264", frames, frames / s, double(bytes) * 8 / s / 1e6, c, v, wt, e,
      ms(Percentile95(encodes)), c + v + wt + e);
}

}  // namespace quillmere::winscreen

#include "platform/linux/vscreen/picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillmere::vscreen {
namespace {

// Eight bars as (Y, U, V): white, yellow, cyan, green, magenta, red, blue, black.
constexpr uint8_t kBars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                 {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

int64_t Align16(int64_t v) { return (v + 15) / 16 * 16; }

void Fill(uint8_t* row, int from, int to, uint8_t value) {
  if (to > from) std::memset(row + from, value, size_t(to - from));
}

}  // namespace

void DrawTestPicture(const Planes& p, int64_t tick, const PointerMark& pointer) {
  if (p.w < 2 || p.h < 2) return;
  // The bars scroll by a sixteenth of a bar per frame; every row is alike,
  // so one row is made and copied.
  const int bar = std::max(2, p.w / 8) & ~1;
  const int64_t shift = (tick * bar / 16) % (bar * 8);
  for (int x = 0; x < p.w; ++x) {
    const int i = int(((x + shift) / bar) % 8);
    p.y[x] = kBars[i][0];
  }
  for (int x = 0; x < p.w / 2; ++x) {
    const int i = int(((2 * x + shift) / bar) % 8);
    p.u[x] = kBars[i][1];
    p.v[x] = kBars[i][2];
  }
  for (int r = 1; r < p.h; ++r) std::memcpy(p.y + size_t(r) * p.stride_y, p.y, size_t(p.w));
  for (int r = 1; r < p.h / 2; ++r) {
    std::memcpy(p.u + size_t(r) * p.stride_u, p.u, size_t(p.w / 2));
    std::memcpy(p.v + size_t(r) * p.stride_v, p.v, size_t(p.w / 2));
  }

  // A grey box bouncing from edge to edge, even-aligned so chroma stays clean.
  const int side = std::max(2, std::min(p.w, p.h) / 6) & ~1;
  auto bounce = [&](int64_t t, int room) {
    if (room <= 0) return 0;
    const int64_t period = 2 * int64_t(room);
    const int64_t k = t % period;
    return int(k < room ? k : period - k) & ~1;
  };
  const int bx = bounce(tick * 4, p.w - side);
  const int by = bounce(tick * 3, p.h - side);
  for (int r = by; r < by + side; ++r) Fill(p.y + size_t(r) * p.stride_y, bx, bx + side, 128);
  for (int r = by / 2; r < (by + side) / 2; ++r) {
    Fill(p.u + size_t(r) * p.stride_u, bx / 2, (bx + side) / 2, 128);
    Fill(p.v + size_t(r) * p.stride_v, bx / 2, (bx + side) / 2, 128);
  }

  // The pointer: a white arrow head with a dark edge, in luma only.
  if (pointer.shown) {
    const int tall = std::max(12, p.h / 40);
    for (int r = 0; r < tall; ++r) {
      const int y = pointer.y + r;
      if (y < 0 || y >= p.h) continue;
      const int wide = r / 2 + 1;
      uint8_t* row = p.y + size_t(y) * p.stride_y;
      for (int c = 0; c < wide; ++c) {
        const int x = pointer.x + c;
        if (x < 0 || x >= p.w) continue;
        row[x] = (c == 0 || c == wide - 1 || r == tall - 1) ? 16 : 235;
      }
    }
  }
}

host::screen::Pixels FitPixels(int w, int h, int64_t cap) {
  if (w < 2 || h < 2) return {w, h};
  auto fits = [&](int64_t fw, int64_t fh) { return Align16(fw) * Align16(fh) <= cap; };
  if (cap <= 0 || fits(w, h)) return {w, h};
  auto height_for = [&](int64_t fw) { return std::max<int64_t>(2, (fw * h / w) & ~int64_t(1)); };
  int64_t fw = int64_t(std::floor(w * std::sqrt(double(cap) / (double(w) * h)))) & ~int64_t(1);
  fw = std::clamp<int64_t>(fw, 2, w);
  while (fw > 2 && !fits(fw, height_for(fw))) fw -= 2;
  return {int(fw), int(height_for(fw))};
}

}  // namespace quillmere::vscreen

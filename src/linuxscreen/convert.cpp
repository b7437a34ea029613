#include "linuxscreen/convert.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace quillmere::linuxscreen {
namespace {

// The byte order fixed at compile time: no choice inside the loop.
template <int R, int G, int B>
void Rows(const vscreen::Planes& p, const uint8_t* src, int stride, int from, int to) {
  for (int y = from; y < to; y += 2) {
    const uint8_t* s0 = src + ptrdiff_t(y) * stride;
    const uint8_t* s1 = s0 + stride;
    uint8_t* y0 = p.y + ptrdiff_t(y) * p.stride_y;
    uint8_t* y1 = y0 + p.stride_y;
    uint8_t* u = p.u + ptrdiff_t(y / 2) * p.stride_u;
    uint8_t* v = p.v + ptrdiff_t(y / 2) * p.stride_v;
    for (int x = 0; x < p.w; x += 2) {
      const uint8_t* a = s0 + x * 4;
      const uint8_t* c = s1 + x * 4;
      auto luma = [](const uint8_t* q) { return uint8_t(((66 * q[R] + 129 * q[G] + 25 * q[B] + 128) >> 8) + 16); };
      y0[x] = luma(a);
      y0[x + 1] = luma(a + 4);
      y1[x] = luma(c);
      y1[x + 1] = luma(c + 4);
      // Sums of four: the coefficients' scale of 256 times four, with half of it to round.
      const int r = a[R] + a[R + 4] + c[R] + c[R + 4];
      const int g = a[G] + a[G + 4] + c[G] + c[G + 4];
      const int b = a[B] + a[B + 4] + c[B] + c[B + 4];
      u[x / 2] = uint8_t(((-38 * r - 74 * g + 112 * b + 512) >> 10) + 128);
      v[x / 2] = uint8_t(((112 * r - 94 * g - 18 * b + 512) >> 10) + 128);
    }
  }
}

void RowsOf(const vscreen::Planes& p, const uint8_t* src, int stride, ByteOrder order, int from, int to) {
  if (order.r == 2 && order.g == 1 && order.b == 0) return Rows<2, 1, 0>(p, src, stride, from, to);
  if (order.r == 0 && order.g == 1 && order.b == 2) return Rows<0, 1, 2>(p, src, stride, from, to);
  if (order.r == 1 && order.g == 2 && order.b == 3) return Rows<1, 2, 3>(p, src, stride, from, to);
  Rows<3, 2, 1>(p, src, stride, from, to);
}

}  // namespace

void ToI420(const vscreen::Planes& planes, const uint8_t* src, int stride, ByteOrder order, int bands) {
  // Bands of at least 128 rows, starting on even rows; the first on the caller's thread.
  bands = std::clamp(std::min(bands, planes.h / 128), 1, 8);
  const int rows = (planes.h / 2 + bands - 1) / bands * 2;
  std::vector<std::jthread> others;
  for (int i = 1; i < bands; ++i) {
    const int from = std::min(planes.h, i * rows), to = std::min(planes.h, (i + 1) * rows);
    if (from < to) others.emplace_back([=] { RowsOf(planes, src, stride, order, from, to); });
  }
  RowsOf(planes, src, stride, order, 0, std::min(planes.h, rows));
}

}  // namespace quillmere::linuxscreen

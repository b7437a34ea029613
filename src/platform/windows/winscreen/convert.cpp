#include "platform/windows/winscreen/convert.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere::winscreen {
namespace {

inline uint8_t Luma(int r, int g, int b) { return uint8_t((47 * r + 157 * g + 16 * b + 4224) >> 8); }

// Full size: every 2 × 2 block gives four luma bytes and one chroma pair.
void RowsToNV12(uint8_t* nv12, const uint8_t* src, int w, int h, int stride, int from, int to) {
  uint8_t* luma = nv12;
  uint8_t* chroma = nv12 + size_t(w) * h;
  for (int y = from; y < to; y += 2) {
    const uint8_t* s0 = src + size_t(y) * stride;
    const uint8_t* s1 = s0 + stride;
    uint8_t* y0 = luma + size_t(y) * w;
    uint8_t* y1 = y0 + w;
    uint8_t* uv = chroma + size_t(y / 2) * w;
    for (int x = 0; x < w; x += 2) {
      const uint8_t* a = s0 + x * 4;
      const uint8_t* c = s1 + x * 4;
      y0[x] = Luma(a[2], a[1], a[0]);
      y0[x + 1] = Luma(a[6], a[5], a[4]);
      y1[x] = Luma(c[2], c[1], c[0]);
      y1[x + 1] = Luma(c[6], c[5], c[4]);
      const int sb = a[0] + a[4] + c[0] + c[4];
      const int sg = a[1] + a[5] + c[1] + c[5];
      const int sr = a[2] + a[6] + c[2] + c[6];
      uv[x] = uint8_t((112 * sb - 26 * sr - 87 * sg + 0x20200) >> 10);
      uv[x + 1] = uint8_t((112 * sr - 102 * sg - 10 * sb + 0x20200) >> 10);
    }
  }
}

// Half size: each output pixel is a 2 × 2 source block, each chroma pair a 4 × 4 one.
void RowsToHalfNV12(uint8_t* nv12, const uint8_t* src, int w, int h, int stride, int from, int to) {
  uint8_t* luma = nv12;
  uint8_t* chroma = nv12 + size_t(w) * h;
  for (int y = from; y < to; y += 2) {
    const uint8_t* r0 = src + size_t(2 * y) * stride;
    const uint8_t* r1 = r0 + stride;
    const uint8_t* r2 = r1 + stride;
    const uint8_t* r3 = r2 + stride;
    uint8_t* y0 = luma + size_t(y) * w;
    uint8_t* y1 = y0 + w;
    uint8_t* uv = chroma + size_t(y / 2) * w;
    for (int x = 0; x < w; x += 2) {
      const int o = x * 8;
      // The four output pixels' block sums.
      const int b00 = r0[o] + r0[o + 4] + r1[o] + r1[o + 4];
      const int g00 = r0[o + 1] + r0[o + 5] + r1[o + 1] + r1[o + 5];
      const int c00 = r0[o + 2] + r0[o + 6] + r1[o + 2] + r1[o + 6];
      const int b01 = r0[o + 8] + r0[o + 12] + r1[o + 8] + r1[o + 12];
      const int g01 = r0[o + 9] + r0[o + 13] + r1[o + 9] + r1[o + 13];
      const int c01 = r0[o + 10] + r0[o + 14] + r1[o + 10] + r1[o + 14];
      const int b10 = r2[o] + r2[o + 4] + r3[o] + r3[o + 4];
      const int g10 = r2[o + 1] + r2[o + 5] + r3[o + 1] + r3[o + 5];
      const int c10 = r2[o + 2] + r2[o + 6] + r3[o + 2] + r3[o + 6];
      const int b11 = r2[o + 8] + r2[o + 12] + r3[o + 8] + r3[o + 12];
      const int g11 = r2[o + 9] + r2[o + 13] + r3[o + 9] + r3[o + 13];
      const int c11 = r2[o + 10] + r2[o + 14] + r3[o + 10] + r3[o + 14];
      y0[x] = Luma((c00 + 2) >> 2, (g00 + 2) >> 2, (b00 + 2) >> 2);
      y0[x + 1] = Luma((c01 + 2) >> 2, (g01 + 2) >> 2, (b01 + 2) >> 2);
      y1[x] = Luma((c10 + 2) >> 2, (g10 + 2) >> 2, (b10 + 2) >> 2);
      y1[x + 1] = Luma((c11 + 2) >> 2, (g11 + 2) >> 2, (b11 + 2) >> 2);
      const int sb = b00 + b01 + b10 + b11;
      const int sg = g00 + g01 + g10 + g11;
      const int sr = c00 + c01 + c10 + c11;
      uv[x] = uint8_t((112 * sb - 26 * sr - 87 * sg + 0x80800) >> 12);
      uv[x + 1] = uint8_t((112 * sr - 102 * sg - 10 * sb + 0x80800) >> 12);
    }
  }
}

// Any larger power of two, looping over each block.
void RowsToShrunkNV12(uint8_t* nv12, const uint8_t* src, int w, int h, int stride, int s, int from, int to) {
  int k = 0;
  while ((1 << k) < s) ++k;
  const int c = 2 * k + 10;
  const int64_t add = (int64_t(1) << (c - 1)) + 128 * (int64_t(1) << c);
  uint8_t* luma = nv12;
  uint8_t* chroma = nv12 + size_t(w) * h;
  const int half = (s * s) / 2;
  for (int y = from; y < to; y += 2) {
    for (int x = 0; x < w; x += 2) {
      int64_t tb = 0, tg = 0, tr = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          int sb = 0, sg = 0, sr = 0;
          for (int row = 0; row < s; ++row) {
            const uint8_t* p = src + size_t((y + dy) * s + row) * stride + size_t((x + dx) * s) * 4;
            for (int col = 0; col < s; ++col, p += 4) {
              sb += p[0];
              sg += p[1];
              sr += p[2];
            }
          }
          luma[size_t(y + dy) * w + x + dx] = Luma((sr + half) >> (2 * k), (sg + half) >> (2 * k), (sb + half) >> (2 * k));
          tb += sb;
          tg += sg;
          tr += sr;
        }
      }
      uint8_t* uv = chroma + size_t(y / 2) * w + x;
      uv[0] = uint8_t((112 * tb - 26 * tr - 87 * tg + add) >> c);
      uv[1] = uint8_t((112 * tr - 102 * tg - 10 * tb + add) >> c);
    }
  }
}

// A few threads kept for the bands, so a picture costs no thread starts.
class BandPool {
 public:
  static BandPool& Get() {
    static BandPool* pool = new BandPool;  // lives as long as the process
    return *pool;
  }

  void Run(int n, const std::function<void(int)>& band) {
    std::unique_lock run(run_mu_);  // one picture's bands at a time
    {
      std::lock_guard lock(mu_);
      while (static_cast<int>(workers_.size()) < n - 1) {
        workers_.emplace_back([this, i = static_cast<int>(workers_.size()) + 1] { Work(i); });
      }
      job_ = &band;
      bands_ = n;
      left_ = n - 1;
      ++round_;
    }
    cv_.notify_all();
    band(0);
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return left_ == 0; });
    job_ = nullptr;
  }

 private:
  void Work(int i) {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(int)>* job = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return round_ != seen && i < bands_; });
        seen = round_;
        if (i >= bands_) continue;
        job = job_;
      }
      (*job)(i);
      {
        std::lock_guard lock(mu_);
        if (--left_ == 0) done_.notify_all();
      }
    }
  }

  std::mutex run_mu_;
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::vector<std::thread> workers_;
  const std::function<void(int)>* job_ = nullptr;
  int bands_ = 0;
  int left_ = 0;
  uint64_t round_ = 0;
};

}  // namespace

int BandCount(int rows, int processors) {
  return std::max(0, std::min({processors, 8, rows / 128}));
}

void Bands(int rows, const std::function<void(int from, int to)>& fn, int processors) {
  if (processors <= 0) processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int n = BandCount(rows, processors);
  if (n < 2) {
    fn(0, rows);
    return;
  }
  BandPool::Get().Run(n, [&](int i) {
    const int from = static_cast<int>(int64_t(rows) * i / n) & ~1;
    const int to = i == n - 1 ? rows : static_cast<int>(int64_t(rows) * (i + 1) / n) & ~1;
    fn(from, to);
  });
}

void ShrinkToNV12(std::span<uint8_t> nv12, const uint8_t* src, int w, int h, int stride, int shrink, int processors) {
  if (w <= 0 || h <= 0 || nv12.size() < size_t(w) * h * 3 / 2) return;
  Bands(h, [&](int from, int to) {
    if (shrink <= 1) {
      RowsToNV12(nv12.data(), src, w, h, stride, from, to);
    } else if (shrink == 2) {
      RowsToHalfNV12(nv12.data(), src, w, h, stride, from, to);
    } else {
      RowsToShrunkNV12(nv12.data(), src, w, h, stride, shrink, from, to);
    }
  }, processors);
}

void DrawPointer(std::span<uint8_t> nv12, int w, int h, const PointerImage* picture, int left, int top, int shrink) {
  if (picture == nullptr || shrink < 1 || picture->w <= 0 || picture->h <= 0) return;
  if (nv12.size() < size_t(w) * h * 3 / 2) return;
  const int pw = picture->w / shrink;
  const int ph = picture->h / shrink;
  const int stride = picture->Stride();
  uint8_t* luma = nv12.data();
  uint8_t* chroma = luma + size_t(w) * h;
  const int y_end = std::min(h, top + ph);
  const int x_end = std::min(w, left + pw);
  for (int y0 = top < 0 ? 0 : top & ~1; y0 < y_end; y0 += 2) {
    for (int x0 = left < 0 ? 0 : left & ~1; x0 < x_end; x0 += 2) {
      int64_t sr = 0, sg = 0, sb = 0, sa = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const int x = x0 + dx, y = y0 + dy;
          if (x >= w || y >= h) continue;
          const int px = x - left, py = y - top;
          if (px < 0 || py < 0 || px >= pw || py >= ph) continue;
          const uint8_t* p = picture->rgba.data() + size_t(py * shrink) * stride + size_t(px * shrink) * 4;
          const int a = p[3];
          if (a == 0) continue;
          uint8_t& Y = luma[size_t(y) * w + x];
          Y = uint8_t((Luma(p[0], p[1], p[2]) * a + Y * (255 - a) + 127) / 255);
          sr += p[0] * a;
          sg += p[1] * a;
          sb += p[2] * a;
          sa += a;
        }
      }
      if (sa == 0) continue;
      const int r = int(sr / sa), g = int(sg / sa), b = int(sb / sa);
      const int alpha = int(sa / 4);
      const uint8_t up = uint8_t((112 * b - 26 * r - 87 * g + 32896) >> 8);
      const uint8_t vp = uint8_t((112 * r - 102 * g - 10 * b + 32896) >> 8);
      uint8_t* uv = chroma + size_t(y0 / 2) * w + x0;
      uv[0] = uint8_t((up * alpha + uv[0] * (255 - alpha) + 127) / 255);
      uv[1] = uint8_t((vp * alpha + uv[1] * (255 - alpha) + 127) / 255);
    }
  }
}

}  // namespace quillmere::winscreen

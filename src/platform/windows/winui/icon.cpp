#include "platform/windows/winui/icon.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/base/png.h"

namespace quillmere::winui {

namespace {

struct Point {
  double x, y;
};

// The outline in a unit square: a ring, and the tail as a bar across its
// lower right. Distances are signed: negative inside.
double RingDistance(Point p) {
  constexpr double kCentre = 0.5, kOuter = 0.46, kInner = 0.255;
  const double r = std::hypot(p.x - kCentre, p.y - kCentre);
  return std::abs(r - (kOuter + kInner) / 2) - (kOuter - kInner) / 2;
}

double TailDistance(Point p) {
  constexpr Point kFrom{0.56, 0.56}, kTo{0.90, 0.90};
  constexpr double kHalfWidth = 0.062;
  const Point mid{(kFrom.x + kTo.x) / 2, (kFrom.y + kTo.y) / 2};
  const double half_length = std::hypot(kTo.x - kFrom.x, kTo.y - kFrom.y) / 2;
  // Along the bar and across it.
  const double s = std::sqrt(0.5);
  const double along = std::abs(((p.x - mid.x) + (p.y - mid.y)) * s) - half_length;
  const double across = std::abs((-(p.x - mid.x) + (p.y - mid.y)) * s) - kHalfWidth;
  const double outside = std::hypot(std::max(along, 0.0), std::max(across, 0.0));
  return outside + std::min(std::max(along, across), 0.0);
}

uint8_t Mix(uint8_t top, uint8_t bottom, double t) { return uint8_t(std::lround(top + (bottom - top) * t)); }

void Put16(std::string& out, uint32_t v) {
  out += char(v & 0xff);
  out += char((v >> 8) & 0xff);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

std::string MakeFile() {
  std::vector<base::Bytes> images;
  for (int size : kIconSizes) {
    auto png = base::EncodePng(uint32_t(size), uint32_t(size), base::PngPixels::kRgba, IconPixels(size));
    if (!png) return {};
    images.push_back(std::move(*png));
  }
  // The icon directory: a header, one entry an image, then the images in order.
  std::string out;
  Put16(out, 0);
  Put16(out, 1);  // an icon, not a cursor
  Put16(out, uint32_t(images.size()));
  uint32_t offset = uint32_t(6 + 16 * images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const int size = kIconSizes[i];
    out += char(size >= 256 ? 0 : size);  // 0 stands for 256
    out += char(size >= 256 ? 0 : size);
    out += char(0);  // no palette
    out += char(0);
    Put16(out, 1);   // colour planes
    Put16(out, 32);  // bits a pixel
    Put32(out, uint32_t(images[i].size()));
    Put32(out, offset);
    offset += uint32_t(images[i].size());
  }
  for (const base::Bytes& image : images) out.append(reinterpret_cast<const char*>(image.data()), image.size());
  return out;
}

}  // namespace

std::vector<uint8_t> IconPixels(int size) {
  // From a lighter blue at the top to a deeper one at the bottom.
  constexpr uint8_t kTop[3] = {0x4c, 0x8d, 0xf5}, kBottom[3] = {0x1d, 0x54, 0xc6};
  std::vector<uint8_t> px(size_t(size) * size_t(size) * 4);
  for (int y = 0; y < size; ++y) {
    const double t = (y + 0.5) / size;
    for (int x = 0; x < size; ++x) {
      const Point p{(x + 0.5) / size, t};
      // The distance in pixels decides how much of the pixel the shape covers.
      const double d = std::min(RingDistance(p), TailDistance(p)) * size;
      const double cover = std::clamp(0.5 - d, 0.0, 1.0);
      uint8_t* o = &px[(size_t(y) * size_t(size) + size_t(x)) * 4];
      if (cover <= 0) continue;  // transparent black
      for (int c = 0; c < 3; ++c) o[c] = Mix(kTop[c], kBottom[c], t);
      o[3] = uint8_t(std::lround(cover * 255));
    }
  }
  return px;
}

std::string_view IconFile() {
  static const std::string* file = new std::string(MakeFile());
  return *file;
}

}  // namespace quillmere::winui

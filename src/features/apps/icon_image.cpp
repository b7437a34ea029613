/*
 * Turns raw icon pixels into RGBA and on into PNG. FromBGRA reorders the bytes and works out
 * whether the colours are premultiplied; the image carries that flag along, and Centred and
 * EncodePng rely on it when they convert pixels to straight alpha.
 */
#include "features/apps/icon_image.h"

#include <algorithm>

#include "core/base/png.h"
#include "core/base/unicode.h"

namespace quillmere::apps {

namespace {

// One premultiplied colour byte in straight alpha, in 16-bit steps.
uint8_t Straight(uint8_t c, uint8_t a) {
  if (a == 0) return 0;
  const uint32_t c16 = uint32_t(c) * 0x101, a16 = uint32_t(a) * 0x101;
  // Colour 64 at alpha 128 gives 16448 * 65535 / 32896 = 32767, and the high byte is 127. The
  // product fits 32 bits even at 255, and the cap handles a colour above its alpha.
  return uint8_t(std::min<uint32_t>(0xFFFF, c16 * 0xFFFF / a16) >> 8);
}

void PixelStraight(const Image& image, size_t at, uint8_t* out) {
  const uint8_t* p = &image.rgba[at];
  if (!image.premultiplied) {
    std::copy(p, p + 4, out);
    return;
  }
  out[0] = Straight(p[0], p[3]);
  out[1] = Straight(p[1], p[3]);
  out[2] = Straight(p[2], p[3]);
  out[3] = p[3];
}

}  // namespace

Image FromBGRA(std::span<const uint8_t> bgra, int w, int h) {
  Image out;
  if (w <= 0 || h <= 0 || bgra.size() < size_t(w) * size_t(h) * 4) return out;
  out.w = w;
  out.h = h;
  const size_t n = size_t(w) * size_t(h) * 4;
  out.rgba.resize(n);
  bool premultiplied = true, alpha = false;
  for (size_t i = 0; i < n; i += 4) {
    const uint8_t b = bgra[i], g = bgra[i + 1], r = bgra[i + 2], a = bgra[i + 3];
    // A premultiplied colour can't exceed its alpha, so one such byte marks the whole picture as
    // straight.
    if (a < r || a < g || a < b) premultiplied = false;
    if (a != 0) alpha = true;
    out.rgba[i] = r;
    out.rgba[i + 1] = g;
    out.rgba[i + 2] = b;
    out.rgba[i + 3] = a;
  }
  // Alpha that is zero throughout is taken as absent, and the picture is made opaque instead of
  // invisible.
  if (!alpha) {
    for (size_t i = 3; i < n; i += 4) out.rgba[i] = 255;
  }
  out.premultiplied = premultiplied && alpha;
  return out;
}

Image Centred(const Image& image, int size) {
  if (image.w == size && image.h == size) return image;
  Image out;
  out.w = out.h = size;
  out.rgba.assign(size_t(size) * size_t(size) * 4, 0);
  if (image.w <= 0 || image.h <= 0) return out;
  // Shrinks but never enlarges: 64x32 into 32 becomes 32x16 at offset 0,8, while 16x16 keeps its
  // size at 8,8.
  const double scale = std::min(1.0, double(size) / double(std::max(image.w, image.h)));
  const int dw = std::max(1, int(image.w * scale)), dh = std::max(1, int(image.h * scale));
  const int ox = (size - dw) / 2, oy = (size - dh) / 2;
  for (int i = 0; i < dh; ++i) {
    for (int j = 0; j < dw; ++j) {
      const int sx = std::min(image.w - 1, int(j / scale)), sy = std::min(image.h - 1, int(i / scale));
      PixelStraight(image, (size_t(sy) * image.w + sx) * 4, &out.rgba[(size_t(oy + i) * size + ox + j) * 4]);
    }
  }
  return out;
}

base::Bytes EncodePng(const Image& image) {
  if (image.w <= 0 || image.h <= 0 || image.rgba.size() < size_t(image.w) * size_t(image.h) * 4) return {};
  std::vector<uint8_t> straight(image.rgba.size());
  for (size_t i = 0; i < straight.size(); i += 4) PixelStraight(image, i, &straight[i]);
  return base::EncodePng(uint32_t(image.w), uint32_t(image.h), base::PngPixels::kRgba, straight)
      .value_or(base::Bytes{});
}

bool IsProgramPath(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  const size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder, so C:\app.exe\run is no program path.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  return base::ToLower(path.substr(dot)) == ".exe";
}

}  // namespace quillmere::apps

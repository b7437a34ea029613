#include "platform/windows/winscreen/pointer.h"

#include <algorithm>

#include "core/base/png.h"

namespace quillmere::winscreen {

std::optional<PointerImage> PointerPicture(std::span<const uint8_t> colour, std::span<const uint8_t> mask, int w,
                                           int h, bool has_colour) {
  if (w <= 0 || h <= 0) return std::nullopt;
  const size_t n = size_t(w) * size_t(h);
  PointerImage p{w, h, base::Bytes(n * 4, 0)};
  if (has_colour) {
    if (colour.size() < n * 4) return std::nullopt;
    bool alpha = false;
    for (size_t i = 0; i < n && !alpha; ++i) alpha = colour[i * 4 + 3] != 0;
    const bool masked = mask.size() >= n * 4;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = colour[i * 4], g = colour[i * 4 + 1], r = colour[i * 4 + 2], a = colour[i * 4 + 3];
      uint8_t* o = &p.rgba[i * 4];
      if (alpha) {
        if (a == 0) continue;
        o[0] = uint8_t(std::min(255, r * 255 / a));
        o[1] = uint8_t(std::min(255, g * 255 / a));
        o[2] = uint8_t(std::min(255, b * 255 / a));
        o[3] = a;
      } else {
        if (masked && mask[i * 4] != 0) continue;
        o[0] = r;
        o[1] = g;
        o[2] = b;
        o[3] = 255;
      }
    }
    return p;
  }
  if (mask.size() < n * 8) return std::nullopt;
  bool inverts = false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t and_bit = mask[i * 4], xor_bit = mask[(n + i) * 4];
    uint8_t* o = &p.rgba[i * 4];
    if (and_bit != 0 && xor_bit == 0) continue;
    const uint8_t v = and_bit == 0 && xor_bit != 0 ? 255 : 0;
    if (and_bit != 0) inverts = true;
    o[0] = o[1] = o[2] = v;
    o[3] = 255;
  }
  if (inverts) Outline(p, mask, w, h);
  return p;
}

void Outline(PointerImage& picture, std::span<const uint8_t> mask, int w, int h) {
  const size_t n = size_t(w) * size_t(h);
  if (mask.size() < n * 8 || picture.w != w || picture.h != h) return;
  auto inverting = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= w || y >= h) return false;
    const size_t i = size_t(y) * w + x;
    return mask[i * 4] != 0 && mask[(n + i) * 4] != 0;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* o = &picture.rgba[(size_t(y) * w + x) * 4];
      if (o[3] != 0) continue;
      if (inverting(x - 1, y) || inverting(x + 1, y) || inverting(x, y - 1) || inverting(x, y + 1)) {
        o[0] = o[1] = o[2] = o[3] = 255;
      }
    }
  }
}

base::Bytes PointerPNG(const PointerImage& picture) {
  if (picture.w <= 0 || picture.h <= 0 || picture.rgba.size() < size_t(picture.w) * picture.h * 4) return {};
  return base::EncodePng(uint32_t(picture.w), uint32_t(picture.h), base::PngPixels::kRgba, picture.rgba, true)
      .value_or(base::Bytes{});
}

PointerWatch::Polled PointerWatch::Poll() {
  std::optional<CursorInfo> info = reader_ ? reader_->Info() : std::nullopt;
  if (!info) return {};
  const bool visible = info->showing && info->cursor != 0;
  Polled out;
  out.moved = !seen_ || visible != visible_ || info->x != x_ || info->y != y_;
  x_ = info->x;
  y_ = info->y;
  visible_ = visible;
  seen_ = true;
  if (visible && info->cursor != cursor_) {
    cursor_ = info->cursor;
    CursorPicture read = reader_->Read(info->cursor);
    picture_ = std::move(read.picture);
    hot_x_ = read.hot_x;
    hot_y_ = read.hot_y;
    out.new_shape = true;
  }
  return out;
}

}  // namespace quillmere::winscreen

#pragma once
// The pointer: where it is, whether it shows, and its picture as straight
// (not premultiplied) RGBA with its hot spot, polled by the capture stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/base/bytes.h"

namespace quillmere::winscreen {

// A straight-alpha RGBA picture, rows w × 4 bytes apart.
struct PointerImage {
  int w = 0, h = 0;
  base::Bytes rgba{};
  int Stride() const { return w * 4; }
};

// A cursor's colour bitmap (BGRA, premultiplied when it has alpha) and/or its
// mask bitmap (the AND mask's first byte per pixel; for a monochrome cursor
// the AND mask above the XOR mask) turned into a picture; nothing when the
// sizes or byte counts do not fit.
std::optional<PointerImage> PointerPicture(std::span<const uint8_t> colour, std::span<const uint8_t> mask, int w,
                                           int h, bool has_colour);
// Makes the transparent neighbours of screen-inverting pixels white.
void Outline(PointerImage& picture, std::span<const uint8_t> mask, int w, int h);
// The picture as PNG at the fastest compression; empty on failure.
base::Bytes PointerPNG(const PointerImage& picture);

// What the platform tells of the pointer.
struct CursorInfo {
  bool showing = false;
  uintptr_t cursor = 0;
  int x = 0, y = 0;  // virtual-desktop pixels
};
struct CursorPicture {
  std::optional<PointerImage> picture{};
  int hot_x = 0, hot_y = 0;
};
class CursorReader {
 public:
  virtual ~CursorReader() = default;
  virtual std::optional<CursorInfo> Info() = 0;
  virtual CursorPicture Read(uintptr_t cursor) = 0;
};

// The stream's record of the pointer.
class PointerWatch {
 public:
  explicit PointerWatch(std::shared_ptr<CursorReader> reader) : reader_(std::move(reader)) {}

  struct Polled {
    bool moved = false;
    bool new_shape = false;
  };
  // moved: the first poll, or the position or visibility changed; new shape:
  // it shows with a cursor other than the last one read (whose picture is read now).
  Polled Poll();

  int x() const { return x_; }
  int y() const { return y_; }
  bool visible() const { return visible_; }
  const std::optional<PointerImage>& picture() const { return picture_; }
  int hot_x() const { return hot_x_; }
  int hot_y() const { return hot_y_; }

 private:
  std::shared_ptr<CursorReader> reader_;
  uintptr_t cursor_ = 0;
  std::optional<PointerImage> picture_{};
  int hot_x_ = 0, hot_y_ = 0;
  int x_ = 0, y_ = 0;
  bool visible_ = false;
  bool seen_ = false;
};

// The platform's reader (Windows only).
std::shared_ptr<CursorReader> NewCursorReader();

}  // namespace quillmere::winscreen

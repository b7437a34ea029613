#pragma once
// App pictures for phones: the shell's 32-bit bitmaps made into PNGs of one
// square size, the icon centred on transparency.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"

namespace quillmere::apps {

inline constexpr int kIconSize = 128;

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;  // rows top-down, w * 4 bytes each
  bool premultiplied = false;
};

// Pixels in blue, green, red, alpha order, rows top-down. Premultiplied when
// every alpha covers its colours and some alpha is set; no alpha at all is an
// opaque picture.
Image FromBGRA(std::span<const uint8_t> bgra, int w, int h);
// The image on a transparent square of size pixels, shrunk (never enlarged)
// by nearest neighbour; an image of that size comes back as it is.
Image Centred(const Image& image, int size = kIconSize);
// The PNG of the image in straight alpha; empty when it cannot be made.
base::Bytes EncodePng(const Image& image);
// Whether a path names a program (".exe", ignoring case), whose own icon can stand for its app.
bool IsProgramPath(std::string_view path);

}  // namespace quillmere::apps

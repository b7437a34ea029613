#pragma once
// Pictures as PNG files, through libpng's simplified writer.

#include <cstdint>
#include <span>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quillmere::base {

// How the pixels are laid out: 8 bits a channel, rows packed.
enum class PngPixels { kGray, kRgba };

// The PNG file of a width by height picture; fast trades size for speed.
// Fails when there are fewer pixels than the size needs or libpng refuses.
Result<Bytes> EncodePng(uint32_t width, uint32_t height, PngPixels layout, std::span<const uint8_t> pixels,
                        bool fast = false);

}  // namespace quillmere::base

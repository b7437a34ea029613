/*
 * Checks that the buffer covers the picture, then has libpng encode it in two passes over the same
 * pixels.
 */
#include "core/base/png.h"

#include <png.h>

#include "core/base/format.h"

namespace quillmere::base {

Result<Bytes> EncodePng(uint32_t width, uint32_t height, PngPixels layout, std::span<const uint8_t> pixels,
                        bool fast) {
  const size_t channels = layout == PngPixels::kRgba ? 4 : 1;
  // Dividing avoids the overflow that width * height * channels could hit. For 4 by 3 RGBA, 32
  // bytes give 32 / 4 / 4 = 2 rows, fewer than 3, so it fails.
  if (width == 0 || height == 0 || pixels.size() / channels / width < height) {
    return Fail("png: too few pixels for the picture's size");
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = layout == PngPixels::kRgba ? PNG_FORMAT_RGBA : PNG_FORMAT_GRAY;
  if (fast) image.flags = PNG_IMAGE_FLAG_FAST;
  // The first pass measures, the second writes.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    return Failf("png: %s", image.message);
  }
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    return Failf("png: %s", image.message);
  }
  out.resize(size);
  return out;
}

}  // namespace quillmere::base

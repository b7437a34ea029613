/*
 * Encodes small generated pictures and decodes them again with libpng, expecting the same size and
 * bytes. Each table row sets a layout, a speed and a surplus or shortage of bytes, and says
 * whether encoding must succeed. Refused rows stop there, the others go through ReadBack.
 */
#include "core/base/png.h"

#include <png.h>

#include <cstddef>
#include <optional>

#include <gtest/gtest.h>

namespace quillmere::base {
namespace {

// The file read back in the layout it was written in.
struct Read {
  uint32_t width = 0, height = 0;
  Bytes pixels;
};

std::optional<Read> ReadBack(const Bytes& file, PngPixels layout) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return std::nullopt;
  // Set after the header is read, because that call fills in the file's own format, and before
  // PNG_IMAGE_SIZE, which computes the buffer from it.
  image.format = layout == PngPixels::kRgba ? PNG_FORMAT_RGBA : PNG_FORMAT_GRAY;
  Read out{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

TEST(Png, WritesWhatReadsBackOrRefuses) {
  struct Case {
    const char* name;
    uint32_t width, height;
    PngPixels layout;
    bool fast;
    ptrdiff_t spare;  // bytes beyond what the size needs; below 0 too few
    bool written;
  };
  const Case cases[] = {
      {"rgba", 3, 2, PngPixels::kRgba, false, 0, true},
      {"rgba fast", 5, 4, PngPixels::kRgba, true, 0, true},
      {"gray", 7, 3, PngPixels::kGray, false, 0, true},
      {"one pixel", 1, 1, PngPixels::kRgba, false, 0, true},
      {"a row short", 4, 3, PngPixels::kRgba, false, -16, false},
      {"a byte short", 2, 2, PngPixels::kRgba, false, -1, false},
      {"gray a byte short", 3, 3, PngPixels::kGray, false, -1, false},
      {"no width", 0, 3, PngPixels::kGray, false, 9, false},
      {"no height", 3, 0, PngPixels::kGray, false, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t needed = size_t(c.width) * c.height * (c.layout == PngPixels::kRgba ? 4 : 1);
    // "a row short" needs 4 * 3 * 4 = 48 bytes and gets 32. The rows without width or height need
    // 0 and get 9, so only the zero size can cause their refusal.
    Bytes pixels(size_t(ptrdiff_t(needed) + c.spare));
    // The step 37 is odd, so values repeat only after 256 bytes and misplaced pixels show up.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37 + 11);
    auto file = EncodePng(c.width, c.height, c.layout, pixels, c.fast);
    if (!c.written) {
      EXPECT_FALSE(file);
      continue;
    }
    ASSERT_TRUE(file) << file.error().message();
    const auto read = ReadBack(*file, c.layout);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->width, c.width);
    EXPECT_EQ(read->height, c.height);
    EXPECT_EQ(read->pixels, pixels);
  }
}

}  // namespace
}  // namespace quillmere::base

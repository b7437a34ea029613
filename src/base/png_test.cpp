#include "base/png.h"

#include <png.h>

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
  image.format = layout == PngPixels::kRgba ? PNG_FORMAT_RGBA : PNG_FORMAT_GRAY;
  Read out{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

TEST(Png, WritesWhatReadsBack) {
  struct Case {
    const char* name;
    uint32_t width, height;
    PngPixels layout;
    bool fast;
  };
  const Case cases[] = {
      {"rgba", 3, 2, PngPixels::kRgba, false},
      {"rgba fast", 5, 4, PngPixels::kRgba, true},
      {"gray", 7, 3, PngPixels::kGray, false},
      {"one pixel", 1, 1, PngPixels::kRgba, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes pixels(size_t(c.width) * c.height * (c.layout == PngPixels::kRgba ? 4 : 1));
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37 + 11);
    auto file = EncodePng(c.width, c.height, c.layout, pixels, c.fast);
    ASSERT_TRUE(file) << file.error().message();
    const auto read = ReadBack(*file, c.layout);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->width, c.width);
    EXPECT_EQ(read->height, c.height);
    EXPECT_EQ(read->pixels, pixels);
  }
}

TEST(Png, RefusesTooFewPixels) {
  struct Case {
    const char* name;
    uint32_t width, height;
    PngPixels layout;
    size_t bytes;
  };
  const Case cases[] = {
      {"a row short", 4, 3, PngPixels::kRgba, 4 * 4 * 2},
      {"a byte short", 2, 2, PngPixels::kRgba, 15},
      {"gray a byte short", 3, 3, PngPixels::kGray, 8},
      {"no width", 0, 3, PngPixels::kGray, 9},
      {"no height", 3, 0, PngPixels::kGray, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes pixels(c.bytes, 0x80);
    EXPECT_FALSE(EncodePng(c.width, c.height, c.layout, pixels));
  }
}

}  // namespace
}  // namespace quillmere::base

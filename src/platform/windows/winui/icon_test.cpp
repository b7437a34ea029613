/*
 * Checks the icon file byte by byte and the drawing behind it pixel by pixel. The first test walks
 * the directory and the images together, decoding each PNG with libpng and comparing it with
 * IconPixels and with what PickIcon selects. The second samples chosen points of the outline at
 * each size and counts the smoothed edge pixels.
 */
#include "platform/windows/winui/icon.h"

#include <png.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/windows/winui/view.h"

namespace quillmere::winui {
namespace {

// Little-endian, as the icon format stores numbers: bytes 20 00 read as 32. The cast to uint8_t
// keeps a signed char from spreading its sign bit.
uint32_t U16(std::string_view s, size_t at) { return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8; }
uint32_t U32(std::string_view s, size_t at) { return U16(s, at) | U16(s, at + 2) << 16; }

struct Decoded {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

std::optional<Decoded> DecodePng(std::string_view file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return std::nullopt;
  // Set between the two libpng calls: PNG_IMAGE_SIZE works from the format, here four bytes a
  // pixel.
  image.format = PNG_FORMAT_RGBA;
  Decoded out{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// What Windows and the shell read of the file: the directory, and each entry's
// PNG image of the size it claims, holding what the program draws.
TEST(Icon, SixPngImagesSmallestFirstEachAsDrawn) {
  const std::string_view ico = IconFile();
  // An assertion that stops the test, since the reads below would run past the end of a shorter
  // file.
  ASSERT_GE(ico.size(), 6u + 16 * kIconSizes.size());
  EXPECT_EQ(U16(ico, 0), 0u);
  EXPECT_EQ(U16(ico, 2), 1u);
  ASSERT_EQ(U16(ico, 4), kIconSizes.size());
  // The first image follows the header and six entries: 6 + 16 * 6 = 102.
  size_t at = 6 + 16 * kIconSizes.size();
  for (size_t i = 0; i < kIconSizes.size(); ++i) {
    const int size = kIconSizes[i];
    const size_t e = 6 + 16 * i;
    SCOPED_TRACE(size);
    EXPECT_EQ(uint8_t(ico[e]), size == 256 ? 0 : size);
    EXPECT_EQ(uint8_t(ico[e + 1]), size == 256 ? 0 : size);
    EXPECT_EQ(U16(ico, e + 4), 1u);   // planes
    EXPECT_EQ(U16(ico, e + 6), 32u);  // bits a pixel
    const size_t length = U32(ico, e + 8);
    EXPECT_EQ(U32(ico, e + 12), at);  // the images follow one another
    ASSERT_LE(at + length, ico.size());
    const std::string_view png = ico.substr(at, length);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    auto decoded = DecodePng(png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, uint32_t(size));
    EXPECT_EQ(decoded->height, uint32_t(size));
    EXPECT_EQ(decoded->rgba, IconPixels(size));
    // The window and the tray take this image for this size.
    auto picked = PickIcon(std::span(reinterpret_cast<const uint8_t*>(ico.data()), ico.size()), size);
    ASSERT_TRUE(picked);
    // Compares addresses, not contents: PickIcon must return a view into the file itself.
    EXPECT_EQ(static_cast<const void*>(picked->data()), static_cast<const void*>(png.data()));
    at += length;
  }
  EXPECT_EQ(ico.size(), at);  // nothing after the last image
  // The same bytes every time it is asked for.
  EXPECT_EQ(IconFile().data(), ico.data());
}

TEST(Icon, TheOutlineAtEverySizeWithSmoothEdges) {
  struct Case {
    const char* where;
    double x, y;  // in the unit square
    bool opaque;
  };
  const Case cases[] = {
      {"the corner", 0.02, 0.02, false},   {"the hole in the ring", 0.5, 0.5, false},
      {"the ring's top", 0.5, 0.14, true}, {"the ring's left", 0.14, 0.5, true},
      {"outside at the top right", 0.95, 0.08, false}, {"the tail beyond the ring", 0.86, 0.86, true},
  };
  for (int size : kIconSizes) {
    const std::vector<uint8_t> px = IconPixels(size);
    ASSERT_EQ(px.size(), size_t(size) * size * 4);
    for (const Case& c : cases) {
      // Maps the point to its pixel's first byte. For the tail at size 16, 0.86 * 16 is cut to 13,
      // giving (13 * 16 + 13) * 4 = 884.
      const size_t i = (size_t(c.y * size) * size + size_t(c.x * size)) * 4;
      if (c.opaque) {
        EXPECT_EQ(px[i + 3], 255) << c.where << " at " << size;
        // Bytes run red, green, blue, alpha, so this asks for more blue than red.
        EXPECT_GT(px[i + 2], px[i]) << c.where << " at " << size << ": blue";
      } else {
        EXPECT_EQ(px[i + 3], 0) << c.where << " at " << size;
      }
    }
    size_t partly = 0;
    // Starts at the first alpha byte and counts values strictly between clear and opaque; a
    // hard-edged drawing would give none.
    for (size_t i = 3; i < px.size(); i += 4) partly += px[i] > 0 && px[i] < 255;
    EXPECT_GT(partly, size_t(size)) << "edges smoothed at " << size;
  }
}

}  // namespace
}  // namespace quillmere::winui

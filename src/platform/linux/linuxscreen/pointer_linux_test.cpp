/*
 * Checks PointerIn against stream buffers built by hand, since no compositor runs here.
 * CursorBuffer lays a cursor, a bitmap header and pixels into one heap block and points a spa_meta
 * and a spa_buffer at it. A table then varies the cursor id, pixel format, size and missing bytes,
 * and states for each case whether a pointer shows and whether it carries a look. A broken look
 * must not cost the place: the pointer still shows at (120, 45).
 */
#include "platform/linux/linuxscreen/pointer_linux.h"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace quillmere::linuxscreen {
namespace {

// A buffer's cursor metadata as the compositor lays it out: the cursor, its
// bitmap after it, the bitmap's pixels after that. The room is exactly the
// meta's size, so a read past it is the sanitizer's to see.
struct CursorBuffer {
  std::vector<uint8_t> room;
  spa_meta meta{};
  spa_buffer buf{};

  // No bitmap when w is 0; cut takes bytes off the end of the room.
  CursorBuffer(uint32_t id, uint32_t format, uint32_t w, uint32_t h, size_t cut = 0) {
    const size_t bitmap_at = sizeof(spa_meta_cursor);
    const size_t pixels = size_t(w) * h * 4;
    room.assign(w == 0 ? bitmap_at : bitmap_at + sizeof(spa_meta_bitmap) + pixels, 0x7f);
    spa_meta_cursor c{};
    c.id = id;
    c.position = {.x = 120, .y = 45};
    c.hotspot = {.x = 1, .y = 2};
    c.bitmap_offset = w == 0 ? 0 : uint32_t(bitmap_at);
    std::memcpy(room.data(), &c, sizeof c);
    if (w != 0) {
      spa_meta_bitmap b{};
      b.format = format;
      b.size = {.width = w, .height = h};
      b.stride = int32_t(w * 4);
      b.offset = sizeof(spa_meta_bitmap);
      std::memcpy(room.data() + bitmap_at, &b, sizeof b);
    }
    // Resizing alone keeps the capacity, so the cut bytes would still be allocated and reading
    // them might go unnoticed. Both calls come before meta.data is set, because shrinking may move
    // the block.
    room.resize(room.size() - cut);
    room.shrink_to_fit();
    meta.type = SPA_META_Cursor;
    meta.size = uint32_t(room.size());
    meta.data = room.data();
    buf.n_metas = 1;
    buf.metas = &meta;
  }
  // buf points at meta and meta at room, so a copy's pointers would still lead into the object it
  // was copied from.
  CursorBuffer(const CursorBuffer&) = delete;
  CursorBuffer& operator=(const CursorBuffer&) = delete;
};

TEST(PointerIn, ReadsThePlaceAndOnlyAWholeLookInTheRoom) {
  struct Case {
    const char* name;
    uint32_t id, format, w, h;
    size_t cut;
    bool shows, look;
  };
  // The cuts aim at different checks. A 4 × 3 bitmap has 48 bytes of pixels: cutting 1 leaves its
  // header whole but the last pixel short, while cutting 49 takes a byte off the header too.
  const Case cases[] = {
      {"a move", 1, 0, 0, 0, 0, true, false},
      {"no pointer shown", 0, SPA_VIDEO_FORMAT_BGRA, 4, 3, 0, false, false},
      {"a new look", 1, SPA_VIDEO_FORMAT_BGRA, 4, 3, 0, true, true},
      {"a look in another RGB order", 1, SPA_VIDEO_FORMAT_ARGB, 2, 2, 0, true, true},
      {"pixels past the room", 1, SPA_VIDEO_FORMAT_BGRA, 4, 3, 1, true, false},
      {"a bitmap past the room", 1, SPA_VIDEO_FORMAT_BGRA, 4, 3, 4 * 3 * 4 + 1, true, false},
      {"a format the look can't take", 1, SPA_VIDEO_FORMAT_RGB, 4, 3, 0, true, false},
      {"a look past 256 a side", 1, SPA_VIDEO_FORMAT_BGRA, 257, 1, 0, true, false},
      {"a room too small for a cursor", 1, 0, 0, 0, 1, false, false},
  };
  for (const Case& c : cases) {
    const CursorBuffer b(c.id, c.format, c.w, c.h, c.cut);
    const auto got = PointerIn(b.buf);
    ASSERT_EQ(got.has_value(), c.shows) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->x, 120) << c.name;
    EXPECT_EQ(got->y, 45) << c.name;
    ASSERT_EQ(got->look.has_value(), c.look) << c.name;
    if (!got->look) continue;
    EXPECT_EQ(got->look->w, float(c.w)) << c.name;
    EXPECT_EQ(got->look->h, float(c.h)) << c.name;
    EXPECT_EQ(got->look->hot_x, 1) << c.name;
    EXPECT_EQ(got->look->hot_y, 2) << c.name;
    ASSERT_GE(got->look->png.size(), 8u) << c.name;
    EXPECT_EQ(std::memcmp(got->look->png.data(), "\x89PNG", 4), 0) << c.name;
  }
}

// A zeroed spa_buffer has n_metas 0 and a null metas.
TEST(PointerIn, ABufferWithoutCursorMetadataShowsNoPointer) {
  spa_buffer buf{};
  EXPECT_FALSE(PointerIn(buf).has_value());
}

}  // namespace
}  // namespace quillmere::linuxscreen

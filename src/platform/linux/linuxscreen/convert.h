#pragma once
// The desktop's 32-bit pictures into the encoder's I420 planes at the same
// size, in BT.601 limited range, each 2 × 2 block giving four luma bytes and
// the mean of its colour, through libyuv's vector code. The scaling
// library's general path cost this process more than a third of its
// processor time per frame at 1080p.

#include <cstdint>

#include "platform/linux/vscreen/picture.h"

namespace quillmere::linuxscreen {

// Where red, green and blue sit in a pixel's four bytes.
struct ByteOrder {
  int r = 2, g = 1, b = 0;
};

// Fills planes (planes.w × planes.h, both even) from the rows of src,
// stride bytes apart, at least planes.w pixels wide and planes.h rows high.
// The four orders are those with red, green and blue in a row or reversed.
void ToI420(const vscreen::Planes& planes, const uint8_t* src, int stride, ByteOrder order);

}  // namespace quillmere::linuxscreen

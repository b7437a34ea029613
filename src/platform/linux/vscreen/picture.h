#pragma once
// The virtual screen's test picture: cheap to make, moving every frame, so a
// viewer can see at a glance that the stream is live.

#include <cstdint>

#include "host/screen/screen.h"

namespace quillmere::vscreen {

// One picture in planar YUV 4:2:0, written in place.
struct Planes {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int stride_y = 0, stride_u = 0, stride_v = 0;
  int w = 0, h = 0;  // even
};

struct PointerMark {
  bool shown = false;
  int x = 0, y = 0;  // tip, in picture pixels
};

// Draws the picture of frame number tick: scrolling colour bars with a box
// that bounces across them, and the pointer when it is shown.
void DrawTestPicture(const Planes& p, int64_t tick, const PointerMark& pointer);

// The largest even size of the same shape as w by h whose macroblock-aligned
// area (each side rounded up to 16) is at most cap; w by h itself when it
// fits or cap is 0 or less. 3840x2160 under 1920x1088 pixels gives 1920x1080.
host::screen::Pixels FitPixels(int w, int h, int64_t cap);

}  // namespace quillmere::vscreen

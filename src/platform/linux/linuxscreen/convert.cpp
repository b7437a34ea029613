#include "platform/linux/linuxscreen/convert.h"

#include <libyuv/convert.h>

namespace quillmere::linuxscreen {

void ToI420(const vscreen::Planes& p, const uint8_t* src, int stride, ByteOrder order) {
  // The library names a pixel by its bytes from the highest: its "ARGB" is
  // B, G, R, A in memory.
  using Convert = int (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int);
  Convert convert = libyuv::ARGBToI420;
  if (order.r == 0) convert = libyuv::ABGRToI420;       // R, G, B, A
  else if (order.r == 1) convert = libyuv::BGRAToI420;  // A, R, G, B
  else if (order.r == 3) convert = libyuv::RGBAToI420;  // A, B, G, R
  convert(src, stride, p.y, p.stride_y, p.u, p.stride_u, p.v, p.stride_v, p.w, p.h);
}

}  // namespace quillmere::linuxscreen

// The processor's colour conversion (BGRA → NV12, full size and halved)
// beside libswscale's on the same pictures: time per picture, the ratio of
// the two speeds, and the largest luma difference.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/pixfmt.h>
}

#include "platform/windows/winscreen/convert.h"
#include "platform/windows/winscreen/probe.h"

namespace {

using quillmere::winscreen::Pattern;
using quillmere::winscreen::ShrinkToNV12;
using Clock = std::chrono::steady_clock;

template <class F>
double MsPerRun(F&& f) {
  f();  // warm
  int runs = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(1500)) {
    f();
    ++runs;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
}

void Compare(int sw, int sh, int shrink) {
  const int w = (sw / shrink) & ~1, h = (sh / shrink) & ~1;
  const std::vector<uint8_t> src = Pattern(sw, sh, 3);
  std::vector<uint8_t> ours(size_t(w) * h * 3 / 2), theirs(ours.size());

  SwsContext* sws = sws_getContext(sw, sh, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_NV12,
                                   shrink == 1 ? SWS_POINT : SWS_AREA, nullptr, nullptr, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const uint8_t* in[1] = {src.data()};
  const int in_stride[1] = {sw * 4};
  uint8_t* out[2] = {theirs.data(), theirs.data() + size_t(w) * h};
  const int out_stride[2] = {w, w};

  const double ms_ours = MsPerRun([&] { ShrinkToNV12(ours, src.data(), w, h, sw * 4, shrink); });
  const double ms_one = MsPerRun([&] { ShrinkToNV12(ours, src.data(), w, h, sw * 4, shrink, 1); });
  const double ms_sws = MsPerRun([&] { sws_scale(sws, in, in_stride, 0, sh, out, out_stride); });
  int worst = 0;
  for (size_t i = 0; i < size_t(w) * h; ++i) worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
  std::printf(
      "%dx%d -> %dx%d: ours %.2f ms in bands (%.2f ms in one), libswscale %.2f ms: %.2fx its speed (%.2fx in one "
      "band), luma within %d\n",
      sw, sh, w, h, ms_ours, ms_one, ms_sws, ms_sws / ms_ours, ms_sws / ms_one, worst);
  sws_freeContext(sws);
}

}  // namespace

int main() {
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    Compare(w, h, 1);
    Compare(w, h, 2);
  }
  return 0;
}

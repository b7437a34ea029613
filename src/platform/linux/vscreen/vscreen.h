#pragma once
// A virtual screen for Linux hosts until real capture lands: two virtual
// displays showing a generated, moving test picture encoded as real H.264 or
// HEVC, a pointer the session's input moves and the screen reports, and an
// input half that logs what it receives and drives nothing else.

#include <chrono>
#include <memory>
#include <string_view>

#include "core/base/format.h"
#include "core/base/error.h"
#include "host/screen/screen.h"

namespace quillmere::vscreen {

// What a virtual screen (this one, or the Linux host's desktop session) can be made with: each side in pixels, and
// the refresh rate in Hz.
inline constexpr int kMinSide = 16;
inline constexpr int kMaxSide = 8192;
inline constexpr int kMinHz = 1;
inline constexpr int kMaxHz = 240;

struct Config {
  int w = 1920;
  int h = 1200;
  int hz = 60;  // the frame rate when the host asks none
  // The second display, to the right of the first.
  int w2 = 1280;
  int h2 = 720;
  double scale = 1;  // pixels per point of both displays
  // How long an encoder readied for a phone that is linking waits for its stream.
  base::Duration spare_keep = std::chrono::seconds(10);
};

// "1920x1200" as a size; odd sides are rounded down to even, as the encoder needs.
base::Result<host::screen::Pixels> ParseSize(std::string_view text);

// Fails on a size or refresh rate outside what the screen can show.
base::Result<std::shared_ptr<host::screen::Screen>> New(const Config& config);

}  // namespace quillmere::vscreen

#pragma once
// What a phone asks of the picture (from CLIENT_INFO and SETTINGS), and the
// encoder options a stream is made with.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "host/video/video.h"

namespace quillmere::host {

struct Asks {
  bool local_cursor = false;  // the phone draws the pointer itself
  bool hevc = false;
  int64_t max_pixels = 0;
  int64_t h264_pixels = 0;
  bool displays = false;
  std::optional<std::string> display;
  int fps = 0;          // 15 to 120; 0 when not asked
  std::string codec;    // "auto", "hevc", "h264" or anything
  std::string peer;     // "computer", "ios" or "android"
  std::string version;
};

// The asks of a CLIENT_INFO payload (its "settings" applied after the rest).
Asks AsksFromClientInfo(std::span<const uint8_t> payload);
// Applies a SETTINGS payload; true when the frame rate or codec changed.
bool ApplySettings(Asks& asks, std::span<const uint8_t> payload);

// The options of a stream for these asks.
video::Options PictureOptions(const Asks& asks, int bitrate_kbps, int threads, bool relay_limited);

}  // namespace quillmere::host

#pragma once
// The picture test: what this computer offers for showing its screen, and
// how fast a real capture-encode stream runs on it while a moving pattern
// is painted on the shown display.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "host/video/video.h"

namespace quillmere::winscreen {

// Pattern number i, w × h BGRA pixels: every repaint shifts the blue and red gradients.
base::Bytes Pattern(int w, int h, int i);
void PatternInto(uint8_t* bgra, int w, int h, int stride, int i);

// The tally of one timed run.
struct Speed {
  int frames = 0;
  int64_t bytes = 0;
  std::chrono::nanoseconds capture{0}, convert{0}, wait{0}, encode{0};
  std::vector<std::chrono::nanoseconds> encodes{};
  int w = 0, h = 0;
  bool hevc = false;

  void Add(const host::video::Frame& f);
  // "no frames", or the frame rate, bit rate and where the time per frame goes.
  std::string Line(std::chrono::nanoseconds elapsed) const;
};

class System;
struct Timings;
// Writes the picture-test report over the given system.
base::Status Probe(std::ostream& out, std::chrono::nanoseconds duration, bool hevc, std::shared_ptr<System> system);

// The command's words: a number of seconds (1 to 120, 5 by default) and/or "h264".
struct ProbeArgs {
  std::chrono::nanoseconds duration = std::chrono::seconds(5);
  bool hevc = true;
};
// Any other word is passed over, so the command has no usage error.
ProbeArgs ParseProbeArgs(const std::vector<std::string>& args);

// The size in pixels of the display the screen shows, each side rounded down
// to an even number; none when the screen can't be opened.
std::optional<std::pair<int, int>> ShownSize(std::shared_ptr<System> system);

}  // namespace quillmere::winscreen

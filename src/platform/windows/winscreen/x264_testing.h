#pragma once
// For tests on Linux: real H.264 for the substitute transform (libx264
// through libavcodec) and a decoder that reads the frames back.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/base/bytes.h"

namespace quillmere::winscreen::testing {

// Encodes NV12 pictures of one size; an access unit in Annex B form per picture.
class X264 {
 public:
  // threads 0: libx264 chooses.
  X264(int w, int h, int fps, int kbps, int threads = 1);
  ~X264();
  base::Bytes Encode(std::span<const uint8_t> nv12, bool key);
  // The parameter sets libx264 puts before each key frame, in Annex B form.
  bool ok() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Decodes H.264 access units; the last picture's luma plane.
class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  struct Picture {
    int w = 0, h = 0;
    base::Bytes luma{};  // w × h
  };
  std::optional<Picture> Decode(std::span<const uint8_t> access_unit);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quillmere::winscreen::testing

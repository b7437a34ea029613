#pragma once
// Encoded access units in the Annex B byte-stream form turned into frames.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "host/video/video.h"

namespace quillmere::host::video {

// The NAL units of a byte stream, start codes removed, each a slice of the
// input with its trailing zero bytes trimmed; bytes before the first start
// code are dropped and empty units kept.
std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> stream);

// One H.264 access unit as a frame (W, H and Times left 0); nothing when no
// picture data is left once parameter sets and dropped units are taken out.
std::optional<Frame> FromAnnexB(std::span<const uint8_t> access_unit);
// The same for H.265; the frame has HEVC set.
std::optional<Frame> FromAnnexBHEVC(std::span<const uint8_t> access_unit);

// A stream's access units as frames: a key frame that came without parameter
// sets carries the last ones seen, so a phone can start from any key frame.
class AnnexBStream {
 public:
  explicit AnnexBStream(bool hevc) : hevc_(hevc) {}
  std::optional<Frame> Next(std::span<const uint8_t> access_unit);

 private:
  bool hevc_;
  base::Bytes params_;
};

}  // namespace quillmere::host::video

#pragma once
// The device's samples, whatever their format, as the phones take them:
// 48 kHz stereo signed 16-bit, resampled by linear interpolation whose
// position and previous frame carry over from one packet to the next, and
// cut into 20 ms chunks of which the silent ones are dropped.

#include <cstdint>
#include <span>
#include <vector>

#include "features/sound/format.h"
#include "features/sound/sound.h"

namespace quillmere::sound {

class Converter {
 public:
  explicit Converter(Format in, int out_rate = kRate);
  // Appends the packet's whole frames, converted, to out; a partial frame at the end is ignored.
  void Convert(std::span<const uint8_t> packet, std::vector<uint8_t>& out);
  const Format& in() const { return in_; }

 private:
  struct Frame {
    double l = 0, r = 0;
  };
  Frame Read(const uint8_t* p) const;
  double Sample(const uint8_t* p) const;

  const Format in_;
  const int out_rate_;
  const size_t frame_bytes_;
  const double step_;
  double pos_ = 0;
  Frame prev_{};
  bool primed_ = false;
};

// The packets of one opening of the device, as chunks: owns the converter
// and the unfinished chunk, both reused from packet to packet.
class Chunker {
 public:
  explicit Chunker(Format in) : conv_(in) { pending_.reserve(4 * kChunkBytes); }
  // A silent packet empties the unfinished chunk; every whole chunk that is
  // not silent goes to deliver with the time.
  void Packet(std::span<const uint8_t> packet, bool silent, base::Clock::time_point at, const Deliver& deliver);
  const Format& in() const { return conv_.in(); }

 private:
  Converter conv_;
  std::vector<uint8_t> pending_;
};

}  // namespace quillmere::sound

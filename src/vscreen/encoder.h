#pragma once
// The encoder the virtual screen feeds (H.264 or HEVC), behind the few calls it needs.

#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "vscreen/picture.h"

namespace quillmere::vscreen {

struct EncoderSettings {
  int w = 0, h = 0;   // even
  int fps = 60;
  int kbps = 0;       // 0: the encoder's own
  int key_every = 0;  // frames between key frames; 0: the encoder's own
  int threads = 0;    // 0: video::EncoderThreads for the picture's size
  bool hevc = false;
};

class PictureEncoder {
 public:
  virtual ~PictureEncoder() = default;
  // The picture the next Encode takes; draw into it first.
  virtual Planes Picture() = 0;
  // Encodes the picture as frame number pts (in 1/fps units): one access unit
  // in Annex B form, empty when the encoder gave nothing for it yet.
  virtual base::Result<base::Bytes> Encode(int64_t pts, bool key) = 0;
  // Takes effect from the next picture.
  virtual void SetBitrate(int kbps) = 0;
};

// Fails with screen::ErrNoVideo when this system lacks the codec's encoder.
base::Result<std::unique_ptr<PictureEncoder>> OpenEncoder(const EncoderSettings& settings);

}  // namespace quillmere::vscreen

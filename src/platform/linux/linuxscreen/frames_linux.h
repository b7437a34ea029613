#pragma once
// The frame path: the newest picture in the slot, converted into the
// encoder's planes, the pointer drawn in when the watcher asks for it, and
// encoded into the stream's frames.

#include <cstdint>
#include <memory>

#include "host/video/video.h"
#include "platform/linux/linuxscreen/slot.h"
#include "platform/linux/vscreen/encoder.h"
#include "platform/linux/vscreen/stream_controls.h"

namespace quillmere::linuxscreen {

class Capture;

struct StreamPlan {
  // The encoder's settings for the picture the monitor likely gives; one of
  // another size opens an encoder of its own.
  vscreen::EncoderSettings enc;
  bool pointer = false;
  int64_t max_pixels = 0;
};

// Encodes the newest picture whenever one came and the host is ready, at
// most fps a second; a key frame asked for while the screen is still is made
// from the last picture again. The cast pauses when the stream ends, until
// the next one starts it.
void RunStream(std::shared_ptr<host::video::Encoder> enc, std::shared_ptr<vscreen::StreamControls> ctl,
               std::unique_ptr<vscreen::PictureEncoder> coder, StreamPlan plan, std::shared_ptr<Slot> slot,
               Capture* capture);

}  // namespace quillmere::linuxscreen

#pragma once
// The frame path: the newest picture in the slot, converted into the
// encoder's planes, the pointer drawn in when the watcher asks for it, and
// encoded into the stream's frames.

#include <cstdint>
#include <memory>

#include "host/screen/pump.h"
#include "platform/linux/linuxscreen/slot.h"
#include "platform/linux/vscreen/encoder.h"

namespace quillmere::linuxscreen {

class Capture;

struct StreamPlan {
  // The encoder's settings for the picture the monitor likely gives; one of
  // another size opens an encoder of its own.
  vscreen::EncoderSettings enc;
  bool pointer = false;
  int64_t max_pixels = 0;
};

// The pump's source of a stream: the newest picture whenever one came,
// encoded; a key frame asked for while the screen is still is made from the
// last picture again. The cast pauses when the stream ends, until the next
// one starts it.
std::shared_ptr<host::screen::PictureSource> Pictures(std::unique_ptr<vscreen::PictureEncoder> coder, StreamPlan plan,
                                                      std::shared_ptr<Slot> slot, Capture* capture);

}  // namespace quillmere::linuxscreen

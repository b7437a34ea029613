#pragma once
// The side of a running stream that the host's encoder controls reach: a
// stop, a key frame asked for and a new bit rate, read before each picture.

#include <atomic>
#include <memory>

#include "core/base/context.h"
#include "host/video/video.h"

namespace quillmere::vscreen {

struct StreamControls {
  base::Context stop = base::Context::Background().Child();
  std::atomic<bool> key{false};
  std::atomic<int> kbps{0};
};

// The encoder the host is handed for a stream that starts at kbps; its
// controls set ctl's fields.
inline std::shared_ptr<host::video::Encoder> ControlledEncoder(const std::shared_ptr<StreamControls>& ctl, int kbps) {
  ctl->kbps = kbps;
  host::video::Controls controls;
  controls.halt = [ctl] { ctl->stop.Cancel(); };
  controls.key = [ctl] { ctl->key = true; };
  controls.rate = [ctl](int rate) {
    if (rate > 0) ctl->kbps = rate;
  };
  return std::make_shared<host::video::Encoder>(std::move(controls));
}

}  // namespace quillmere::vscreen

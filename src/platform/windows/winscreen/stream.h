#pragma once
// The capture-encode stream: the pictures of the shown display that the pump
// of one Encode makes into frames.

#include <memory>

#include "host/screen/pump.h"
#include "host/video/video.h"

namespace quillmere::winscreen {

class Session;

// Its Begin builds the first pipeline (or fails with why none could be built);
// everything runs on the pump's one thread, which the desktop binding, COM and
// the Direct3D objects belong to.
std::shared_ptr<host::screen::PictureSource> NewStream(std::shared_ptr<Session> session, host::video::Options options);

}  // namespace quillmere::winscreen

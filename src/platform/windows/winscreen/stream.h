#pragma once
// The capture-encode stream: the task one Encode starts.

#include <memory>
#include <optional>

#include "core/base/context.h"
#include "core/base/event.h"
#include "host/video/channel.h"
#include "host/video/video.h"

namespace quillmere::winscreen {

class Session;

// Puts exactly one value on report: nothing once the first pipeline is built,
// or the start failure; sets ended when it has finished.
void RunStream(std::shared_ptr<Session> session, std::shared_ptr<host::video::Encoder> encoder, host::video::Options options,
               base::Context stop, std::shared_ptr<host::video::Channel<std::optional<base::Error>>> report,
               std::shared_ptr<base::Event> ended);

}  // namespace quillmere::winscreen

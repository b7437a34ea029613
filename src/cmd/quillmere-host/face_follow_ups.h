#pragma once
// What the Windows face shows of the follow-ups: the keep-awake keeper's
// battery setting and hold, and the continues due, read from the running
// services through the face's own small interfaces.

#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/features.h"

namespace quillmere::cmd {

// Fills the face's keeper and continues from the services that run (either may be absent).
void FaceFollowUps(winface::Host& face, const Services& services);

}  // namespace quillmere::cmd

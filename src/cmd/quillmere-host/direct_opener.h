#pragma once
// The host's opener of direct paths: the direct component's Path with the
// host role, where the build has the QUIC transport; none otherwise.

#include "host/direct_path.h"

namespace quillmere::cmd {

host::DirectOpener OpenDirect();

}  // namespace quillmere::cmd

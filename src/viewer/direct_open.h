#pragma once
// The direct component's paths as the upgrade opens them, with options of
// the caller's choosing (the tests pick sockets and STUN servers).

#include <functional>

#include "net/direct/path.h"
#include "viewer/link.h"

namespace quillmere::viewer {

// Paths opened with the options make gives; its log lines go to the log as the viewer's.
OpenDirect OpenDirectWith(std::function<direct::Options()> make);

}  // namespace quillmere::viewer

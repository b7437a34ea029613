#pragma once
// `guard`: shows the agent guard's settings and the hooks in the agents'
// settings files, and changes them as a phone's change is applied.

#include "cmd/quillmere-host/entry.h"

namespace quillmere::cmd {

int GuardCommand(const Invocation& inv);

}  // namespace quillmere::cmd

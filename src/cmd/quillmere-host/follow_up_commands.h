#pragma once
// `awake` and `continues`: the command-line faces of the keep-awake keeper's
// battery setting and of the scheduled continues, run without a host.

#include "cmd/quillmere-host/entry.h"

namespace quillmere::cmd {

// `awake [battery on|off]`: shows, or changes, whether the computer stays awake on battery too.
int AwakeCommand(const Invocation& inv);
// `continues [cancel <id|all>]`: lists the scheduled continues, or asks the running host to cancel them.
int ContinuesCommand(const Invocation& inv);

}  // namespace quillmere::cmd

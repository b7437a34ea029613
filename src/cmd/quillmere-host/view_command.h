#pragma once

#include "cmd/quillmere-host/entry.h"

namespace quillmere::cmd {

// `view`: this computer as a viewer of other paired computers, in a local page.
int ViewCommand(const Invocation& inv);

}  // namespace quillmere::cmd

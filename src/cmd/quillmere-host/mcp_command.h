#pragma once
// `mcp`: the stdio bridge an assistant starts, its setup help, and the
// administration of assistants on the web (`mcp remote ...`).

#include "cmd/quillmere-host/entry.h"

namespace quillmere::cmd {

int McpCommand(const Invocation& inv);

}  // namespace quillmere::cmd

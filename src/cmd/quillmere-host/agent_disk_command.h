#pragma once
// `agent-disk`: the agents' disk report as a phone would get it, listed once
// without a running host, with --measure to measure what is due now.

#include "cmd/quillmere-host/entry.h"

namespace quillmere::cmd {

int AgentDiskCommand(const Invocation& inv);

}  // namespace quillmere::cmd

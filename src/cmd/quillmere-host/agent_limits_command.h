#pragma once
// `agent-limits`: what a phone would see of the agents' usage limits, read
// without a running host, with --watch to follow it or --ask to ask the
// agents' own programs once.

#include <cstdint>
#include <string>

#include "cmd/quillmere-host/entry.h"

namespace quillmere::cmd {

int AgentLimitsCommand(const Invocation& inv);

// "Sun Dec 27 06:10:23" in local time ("Sun Dec 27 06:10" without seconds).
std::string LocalDayTime(int64_t unix_ms, bool seconds);

}  // namespace quillmere::cmd

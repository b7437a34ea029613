#pragma once
// `agent-hook --guard <agent>`: the hook an agent runs before each tool call.
// Only the guard's road is served here: the step is judged, a risky one is
// asked of the running host's desk, and the agent's decision is printed.

#include <iosfwd>
#include <string>

#include "cmd/quillmere-host/entry.h"

namespace quillmere::cmd {

int AgentHook(const Invocation& inv);
// The guard's run for one tool call event read from in.
int RunGuard(const std::string& dir, const std::string& agent, std::istream& in, std::ostream& out,
             std::ostream& err);

namespace platform {
// The process that started this one (the agent) and its start in Unix
// seconds; zeros when unknown.
struct ParentProcess {
  int64_t pid = 0;
  double start = 0;
};
ParentProcess Parent();
}  // namespace platform

}  // namespace quillmere::cmd

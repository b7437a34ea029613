#pragma once
// `agent-hook`: what an agent's hooks run. With a state word or an event (a
// JSON argument or standard input) it leaves the agent's hook file for the
// running host's session engine; nothing is printed and it always ends well.
// `agent-hook --guard <agent>` is the guard's hook before each tool call: the
// step is judged, a risky one is asked of the running host's desk, and the
// agent's decision is printed.

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quillmere-host/entry.h"

namespace quillmere::cmd {

int AgentHook(const Invocation& inv);
// The state road: the event read from the arguments, else from in (unless in
// is a terminal); the hook file goes to <dir>/agent-hooks.
int RunHook(const std::filesystem::path& dir, const std::vector<std::string>& args, std::istream& in, bool terminal);
// The guard's run for one tool call event read from in.
int RunGuard(const std::filesystem::path& dir, const std::string& agent, std::istream& in, std::ostream& out,
             std::ostream& err);

namespace platform {
// The process that started this one (the agent) and its start in Unix
// seconds; zeros when unknown.
struct ParentProcess {
  int64_t pid = 0;
  double start = 0;
};
ParentProcess Parent();
// Whether standard input is a terminal (or cannot be looked at): then it is never read.
bool InputIsTerminal();
// Standard input to its end within the wait, or nothing (too late, more than
// most bytes, failed); a late read is given up, so nothing is left reading.
std::optional<std::string> ReadStandardInput(size_t most, std::chrono::milliseconds wait);
}  // namespace platform

}  // namespace quillmere::cmd

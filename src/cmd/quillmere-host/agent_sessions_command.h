#pragma once
// `agent-sessions [--watch [--detail] [seconds]]`: the session engine run in
// this process, without a host; prints the list as a phone receives it, a
// line per session and what each check cost, once or as it changes.

#include <chrono>
#include <cstdint>
#include <string>

#include "agents/process.h"
#include "cmd/quillmere-host/desktop_shell.h"
#include "cmd/quillmere-host/entry.h"

namespace quillmere::cmd {

// A byte count for people: "%d bytes", "%.1f KiB" or "%.1f MiB".
std::string Size(int64_t bytes);

struct AgentSessionsSetup {
  std::string root = std::string(agents::kSystemRoot);
  std::string home;  // empty: the user's home folder
  // The pause between the one-shot form's two checks.
  base::Duration between = std::chrono::seconds(2);
  // One pass of the watch; the watch's seconds and the times it prints count in these.
  base::Duration second = std::chrono::seconds(1);
};
int AgentSessions(const Invocation& inv, const CommandShell& desktop, const AgentSessionsSetup& setup = {});
int AgentSessionsCommand(const Invocation& inv);

}  // namespace quillmere::cmd

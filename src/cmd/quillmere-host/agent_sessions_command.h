#pragma once
// `agent-sessions [--watch [--detail] [seconds]]`: the session engine run in
// this process, without a host; prints the list as a phone receives it, a
// line per session and what each check cost, once or as it changes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "agents/process.h"
#include "cmd/quillmere-host/desktop_shell.h"
#include "cmd/quillmere-host/entry.h"

namespace quillmere::cmd {

// A byte count for people: "%d bytes", "%.1f KiB" or "%.1f MiB".
std::string Size(int64_t bytes);

struct AgentSessionsSetup {
  std::string root = std::string(agents::kSystemRoot);
  std::filesystem::path home;  // empty: the user's home folder
  // The pause between the one-shot form's two checks.
  base::Duration between = std::chrono::seconds(2);
  // One pass of the watch; the watch's seconds and the times it prints count in these.
  base::Duration second = std::chrono::seconds(1);
  // The watch's clock and its pause between passes: a test steps both, so the passes it counts don't hang on how
  // busy the machine is.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(base::Duration)> pause = [](base::Duration d) { std::this_thread::sleep_for(d); };
};
int AgentSessions(const Invocation& inv, const CommandShell& desktop, const AgentSessionsSetup& setup = {});
int AgentSessionsCommand(const Invocation& inv);

}  // namespace quillmere::cmd

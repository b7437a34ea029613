#pragma once
// `agent-context [pid]`: what the agent-context service would tell a phone
// about the window in front (or the first window of a process), how it got
// there and what each step cost.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "agents/process.h"
#include "agents/tabs.h"
#include "cmd/quillmere-host/desktop_shell.h"
#include "cmd/quillmere-host/entry.h"

namespace quillmere::cmd {

// The time since start as "%.2f ms", in whole microseconds.
std::string Since(std::chrono::steady_clock::time_point start);
// The line, for standard error, for a desktop shell that didn't answer, `after` before its line end. On Linux the
// shell helper lives in the running host's desktop session: what is said is whether no host serves the data folder
// or the command runs outside that host's session.
std::string ShellSilent(const base::Error& e, const std::filesystem::path& dir, std::string_view after = {});
// One terminal tab for people: its terminal, agent, process, last input and folder.
std::string DescribeTab(const agents::Tab& tab, base::Time now);
// The front record of the first window of the process, in the shell's order;
// without one, the process id and its name in a fresh read of the table.
agents::Front WindowOf(apps::Shell& shell, int pid, const std::string& root);

// Where the command looks; tests point it at fixture folders.
struct AgentContextSetup {
  std::string root = std::string(agents::kSystemRoot);
  std::filesystem::path home;  // empty: the user's home folder
};
int AgentContext(const Invocation& inv, const CommandShell& desktop, const AgentContextSetup& setup = {});
int AgentContextCommand(const Invocation& inv, store::Store& store);

}  // namespace quillmere::cmd

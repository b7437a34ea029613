#pragma once
// The assistant tools that read this computer and send to a phone, each a
// Tool of the frame over the host's ToolHost.

#include <filesystem>
#include <functional>
#include <string>

#include "core/base/format.h"
#include "features/mcp/frame.h"
#include "features/mcp/tool_host.h"

namespace quillmere::mcp {

struct ToolOptions {
  // Between the statistics sample that primes the rates and the one reported.
  base::Duration stats_gap = std::chrono::milliseconds(500);
  // Runs fn once d has passed, with no thread waiting meanwhile; AddTools
  // gives the assistant's own. Without one, fn runs at once.
  std::function<void(base::Duration d, std::function<void()> fn)> later{};
  // Where the Linux system's name is read from, once, by AddTools.
  std::filesystem::path root = "/";
};

// os: the system's name, as OsName gives it.
Result ToolStatus(ToolHost& host, std::string_view args, const std::string& os);
void ToolStats(ToolHost& host, std::string_view args, const ToolOptions& options, Answer answer);
Result ToolPhones(ToolHost& host, std::string_view args);
Result ToolApps(ToolHost& host, std::string_view args);
// Answered when the phone takes the notice or the host's wait for it ends.
void ToolSend(ToolHost& host, std::string_view args, Answer answer);
void ToolNotify(ToolHost& host, std::string_view args, Answer answer);

// Adds every tool to the assistant's table, each over the host.
void AddTools(Assistant& assistant, ToolHost& host, ToolOptions options = {});
// The Control Deck tools alone (AddTools adds them too).
void AddDeckTools(Assistant& assistant, ToolHost& host);

// "Windows 11", or the Linux distribution and kernel ("Debian GNU/Linux 12 (bookworm) (Linux 6.1.0)").
std::string OsName(const HostFacts& facts, const std::filesystem::path& root);

}  // namespace quillmere::mcp

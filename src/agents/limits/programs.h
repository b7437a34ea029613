#pragma once
// Finding the agents' own programs (claude, codex) and asking them for their
// current usage: claude in print mode with one "get_usage" control request,
// codex as an app server with three JSON-RPC messages. Each ask runs the
// program once, in a process group that is ended whatever happens.

#include <string>
#include <vector>

#include "agents/limits/folders.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/platform.h"

namespace quillmere::agents::limits {

// The program of a tool, or "" when none is found.
std::string FindProgram(const std::string& tool, const std::string& home, const Getenv& getenv);
std::vector<std::string> ProgramDirs(const std::string& home, const Getenv& getenv);
std::string ProgramPath(const std::string& program, const std::string& home, const Getenv& getenv);
std::string RunnableIn(const std::string& folder, const std::string& name, const Getenv& getenv);
// Versions highest first; equal versions keep their order.
void NewestFirst(std::vector<std::string>& paths, const std::function<std::string(const std::string&)>& version);
std::string ExtensionVersion(const std::string& path);

namespace internal {
// The platform's parts of the search.
std::vector<std::string> InstallDirs(const std::string& home, const Getenv& getenv);
std::vector<std::string> ProgramExts(const Getenv& getenv);
std::vector<std::string> OwnPrograms(const std::string& tool, const std::string& home);
bool Runnable(const std::string& path);
inline constexpr char kListSep = base::kPathListSeparator;
}  // namespace internal

struct AskEnv {
  std::string home, path, user;
  std::vector<std::string> extra;  // "NAME=value"
};

// The raw "rate_limits" of claude's answer; empty when it answered without numbers.
base::Result<std::string> AskClaude(const base::Context& ctx, const std::string& folder, const std::string& scratch,
                                    const std::string& program, const AskEnv& env);
// The raw "rateLimits" of codex's answer.
base::Result<std::string> AskCodex(const base::Context& ctx, const std::string& folder, const std::string& version,
                                   const std::string& program, const AskEnv& env);

}  // namespace quillmere::agents::limits

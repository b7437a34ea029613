#pragma once
// Puts the guard's hook into the hooked agents' settings files, takes it out,
// points it at the program again after a move, and tells each agent's hook
// status. Every edit keeps the file's layout and is proved before the file
// is replaced.

#include <functional>
#include <string>

#include "agents/guard/places.h"
#include "core/base/error.h"

namespace quillmere::agents::guard {

inline constexpr int64_t kHookTimeout = 3660;

using ShortPathFn = std::function<std::string(const std::string&)>;

// The line the agent runs for the hook, ending with the marker. system is
// "windows" for the Windows form, anything else for a POSIX shell line. A
// Windows program path holding $, `, % or " is refused: the shells that run
// hook lines on Windows would read them.
base::Result<std::string> CommandFor(std::string_view system, const std::string& program, std::string_view agent,
                                     const ShortPathFn& short_path);
// CommandFor this build's system.
base::Result<std::string> Command(const std::string& program, std::string_view agent, const ShortPathFn& short_path);

// "none", "off", "on" or "repair"; an empty want counts any guard entry as "on".
std::string Status(const Places& places, const std::string& agent, const std::string& want);
// What was created: "file", "empty", "hooks", "PreToolUse", "group" or "".
base::Result<std::string> Install(const Places& places, const std::string& agent, const std::string& command);
// Whether the file changed.
base::Result<bool> Remove(const Places& places, const std::string& agent, const std::string& created);
base::Result<bool> Repair(const Places& places, const std::string& agent, const std::string& command);

}  // namespace quillmere::agents::guard

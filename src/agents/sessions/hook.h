#pragma once
// What an agent's hook reports: the state an event means, the agent process
// above the hook, and the hook file the engine reads on its next refresh.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/process.h"
#include "agents/tools.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace quillmere::agents::sessions {

// The meaning of one hook event.
struct Event {
  std::string state;        // empty when the event says nothing of the state
  std::string waiting_for;  // "permission" or "question" while waiting
  std::string name;         // the hook event's name, also when no state followed
  bool ok() const { return !state.empty(); }
};

// The first state word wins; else the event's "type" or "hook_event_name".
Event EventOf(const std::vector<std::string>& words, const base::Json& input);
bool KnownState(const std::string& word);

struct ToolProcess {
  int pid = 0;
  const Tool* tool = nullptr;
};
// The agent above pid: up to 8 processes up, and past wrappers of the same tool.
ToolProcess ToolParent(const std::string& root, int pid, const Probe& probe);

struct HookFile {
  int64_t at = 0;  // Unix ms
  std::string event;
  int64_t pid = 0;
  std::string session;
  double start = 0;  // Unix seconds
  std::string state;
  std::string tool;
  std::string transcript;  // only a path ending in ".jsonl"
  std::string waiting_for;

  base::Json ToJson() const;
};
// Writes folder/<pid>.json whole, replacing any earlier one.
base::Status WriteHook(const std::filesystem::path& folder, const HookFile& file);

}  // namespace quillmere::agents::sessions

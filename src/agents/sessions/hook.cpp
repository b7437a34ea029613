/*
 * Works out what one agent hook call means and saves the outcome as a small JSON file. EventOf
 * turns the hook's words or JSON input into a state, ToolParent climbs the process tree to the
 * agent that ran the hook, and WriteHook stores a HookFile under the agent's pid. The three share
 * no state and don't call one another, so it is for the caller to carry the results into a
 * HookFile.
 */
#include "agents/sessions/hook.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/base/files.h"
#include "core/base/json_members.h"
#include "core/base/path_text.h"

namespace quillmere::agents::sessions {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Event Notification(const base::Json& input, Event e) {
  // A type that is missing or isn't text, such as 3, leaves only the message to go by. Once a type
  // is there the message is not read at all.
  if (!base::FindText(input, "notification_type")) {
    if (Lower(base::MemberText(input, "message")).find("permission") != std::string::npos) {
      e.state = "waiting";
      e.waiting_for = "permission";
    }
    return e;
  }
  const std::string type = base::MemberText(input, "notification_type");
  if (type == "permission_prompt" || type == "worker_permission_prompt") {
    e.state = "waiting";
    e.waiting_for = "permission";
  } else if (type == "elicitation_dialog" || type == "elicitation_url_dialog" || type == "agent_needs_input") {
    e.state = "waiting";
    e.waiting_for = "question";
  } else if (type == "agent_completed") {
    e.state = "done";
  }
  return e;
}

}  // namespace

// "ended" is left out on purpose of this list: EventOf can give it for SessionEnd, but passed as a
// word it is ignored.
bool KnownState(const std::string& word) {
  return word == "working" || word == "waiting" || word == "done" || word == "idle" || word == "error";
}

Event EventOf(const std::vector<std::string>& words, const base::Json& input) {
  for (const std::string& w : words) {
    // The name stays empty here even when the input holds a hook_event_name, since the input is
    // never looked at.
    if (KnownState(w)) return Event{w, "", ""};
  }
  if (base::MemberText(input, "type") == "agent-turn-complete") return Event{"done", "", "agent-turn-complete"};
  Event e;
  e.name = base::MemberText(input, "hook_event_name");
  static const std::pair<const char*, const char*> kStates[] = {
      {"UserPromptSubmit", "working"}, {"PreToolUse", "working"},    {"PostToolUse", "working"},
      {"PreCompact", "working"},       {"SubagentStart", "working"}, {"PreModelRequest", "working"},
      {"Stop", "done"},                {"Interrupt", "idle"},        {"SessionStart", "idle"},
      {"SessionEnd", "ended"},         {"StopFailure", "error"},
  };
  if (e.name == "PermissionRequest") {
    e.state = "waiting";
    e.waiting_for = "permission";
    return e;
  }
  if (e.name == "Notification") return Notification(input, e);
  for (const auto& [name, state] : kStates) {
    // An unlisted name leaves the state empty, so ok() is false while the name is still reported.
    if (e.name == name) e.state = state;
  }
  return e;
}

ToolProcess ToolParent(const std::string& root, int pid, const Probe& probe) {
  ToolProcess found;
  // The bound also ends the walk should the parent links form a loop.
  for (int i = 0; i < 8 && pid > 1; ++i) {
    Process p;
    if (!ReadProcess(root, pid, p)) break;
    const Tool* tool = nullptr;
    if (probe.arguments) {
      // A process whose arguments can't be read counts as no tool: below the agent it is passed
      // over, above it the walk ends.
      if (Arguments a = probe.arguments(pid); a.ok) tool = Match(a.exe, a.words);
    }
    if (found.tool) {
      // A wrapper above the agent that runs the same tool stands for it.
      if (tool != found.tool) break;
      found.pid = pid;
    } else if (tool) {
      found = ToolProcess{pid, tool};
    }
    pid = p.ppid;
  }
  return found;
}

base::Json HookFile::ToJson() const {
  base::Json j = base::Json::object();
  j["at"] = at;
  if (!event.empty()) j["event"] = event;
  j["pid"] = pid;
  if (!session.empty()) j["session"] = session;
  j["start"] = start;
  j["state"] = state;
  j["tool"] = tool;
  if (transcript.ends_with(".jsonl")) j["transcript"] = transcript;
  if (!waiting_for.empty()) j["waitingFor"] = waiting_for;
  return j;
}

base::Status WriteHook(const std::filesystem::path& folder, const HookFile& file) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Fail(base::Error(base::PathText(folder) + ": " + ec.message()));
  // Set on every call, so a folder that already existed is narrowed to its owner too.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  // A fresh temporary name for every writer, renamed over the file: a reader
  // sees the earlier file or the new one, never a part.
  return base::WriteFileAtomic(folder / base::PathFromText(std::to_string(file.pid) + ".json"),
                               base::WriteJson(file.ToJson(), base::kJsonPhone));
}

}  // namespace quillmere::agents::sessions

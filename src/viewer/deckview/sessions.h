#pragma once
// The linked computer's AI coding sessions as the viewer's deck shows them:
// the list read from AGENT_SESSIONS, slot numbers kept stable between lists,
// the session an agent-status key shows, and a session's name and state line.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/deckkit/format.h"

namespace quillmere::viewer::deckview {

struct Session {
  std::string id, tool, tool_name, dir, title, state, waiting_for;
  int64_t since = 0;
  std::string via, command;
  bool front = false;
  std::string answer;
  int64_t ended = 0;
};

using SlotMap = std::map<std::string, int64_t>;

base::Result<std::vector<Session>> ParseSessions(std::string_view data);
SlotMap Slots(const SlotMap& old, const std::vector<Session>& sessions);
const Session* SessionFor(const std::vector<Session>& sessions, const SlotMap& slots, const deckkit::Control& control);
std::string SessionName(const std::vector<Session>& sessions, const Session& s);
std::string ShortTool(const Session& s);
std::string SessionLine(int64_t now_ms, const Session& s);
// The line a "session" key shows; empty before any list came.
std::string ReplyLine(const std::optional<std::vector<Session>>& sessions);
const Session* NeedingYou(const std::vector<Session>& sessions);
// The answer a "session" key's op sends ("esc", "1", "y", ...); empty for "show".
std::string KeyFor(std::string_view tool, std::string_view op);
std::string ReplyName(std::string_view op);

}  // namespace quillmere::viewer::deckview

#pragma once
// The bytes the sessions service exchanges with phones: the session list
// (AGENT_SESSIONS), the answer to an action (AGENT_RESULT), the actions of
// AGENT_REQUEST and the watch record (AGENT_WATCH).

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents/sessions/session.h"
#include "core/base/json.h"
#include "features/apps/apps.h"

namespace quillmere::agents::sessions {

// Keys sorted by construction, no HTML escaping, no line break, "/" as "\/".
std::string Marshal(const base::Json& value);

struct Result {
  std::string how;
  std::string id;
  int length = 0;
  std::string message;
  bool moved = false;
  bool ok = false;
  std::string op;
  std::optional<int> typed;
  std::optional<apps::Window> window;  // what focus brought forward; never encoded

  std::string Encode() const;
};

struct Do {
  std::string id, op, decision, key, text, first, asked, label;
  bool show = false;

  // A payload that does not decode gives an empty action.
  static Do Decode(std::span<const uint8_t> payload);
};

struct WatchMsg {
  bool on = false;
  std::string open;
  bool look = false;
  bool disk = false;

  static WatchMsg Decode(std::span<const uint8_t> payload);
};

// The list payload; guard_state and notices may be absent or empty.
std::string EncodeAll(const std::vector<Session>& list, const std::optional<base::Json>& awake,
                      const std::optional<base::Json>& guard_state, const std::vector<base::Json>& notices);
// The payload with the open session's page spliced in before "sessions".
std::string WithOpen(const std::string& payload, const std::vector<Session>& list, const std::string& open);

}  // namespace quillmere::agents::sessions

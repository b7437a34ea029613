#pragma once
// What the guard's hook client needs to know of the session that called it:
// the folder the session started in (the project its "allowed for good"
// answers belong to), read from the session's transcript or rollout log.

#include <string>

#include "core/base/format.h"
#include "core/base/json.h"

namespace quillmere::agents::sessions {

// The first absolute folder named by the log of the event's session: its
// "transcript_path", else the Codex rollout log of its "session_id"; empty
// when there is none.
std::string SessionStart(const base::Json& event, const std::string& codex_folder, base::Time now);
// Letters, digits and "-" only, and not empty.
bool PlainID(const std::string& text);
// The rollout log of a Codex session in the dated folders of the last 8 days.
std::string CodexSession(const std::string& codex_folder, const std::string& id, base::Time now);

}  // namespace quillmere::agents::sessions

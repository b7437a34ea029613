#pragma once
// The plain text of every note the computer leaves in a phone's relay
// mailbox about the agents and the computer itself: one frame for all (a
// compact JSON object with its members sorted at every depth, "v" and "kind"
// beside the note's own, filled with spaces to a multiple of 512 bytes, at
// most 4096 bytes before the fill) and a builder per kind. The mailbox
// sender seals and posts them unchanged.

#include <cstdint>
#include <optional>
#include <string>

#include "agents/guard/desk.h"
#include "agents/sessions/session.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "features/notices/notices.h"

namespace quillmere::agents::away {


// "a" and 16 hex digits naming the session's present state episode.
std::string AlertID(const agents::sessions::Session& session);
// "c" and 16 hex digits naming one going-away moment.
std::string AwayID(const std::string& why, int64_t at_ms);

// The recap as an alert carries it; none when the session has none.
std::optional<base::Json> ShortRecap(const std::optional<base::Json>& recap);

// Each kind's note; they shrink as their kinds allow before they fail.
base::Result<std::string> AlertNote(int64_t now_ms, const std::string& from, const agents::sessions::Session& session);
base::Result<std::string> NudgeNote(int64_t now_ms, const std::string& from, const agents::sessions::Session& session);
base::Result<std::string> GuardedNote(const std::string& from, const agents::guard::Notice& decision);
base::Result<std::string> NoticeNote(const notices::Notice& notice);
base::Result<std::string> AwayNote(const std::string& why, int64_t at_ms, const std::string& from);
base::Result<std::string> SettledNote(const std::string& session, const std::string& alert);

}  // namespace quillmere::agents::away

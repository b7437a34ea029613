#pragma once
// The names of what a running host keeps in its data folder, in one place
// (the services keep their own files' names below these).

#include "features/files/local.h"

namespace quillmere::cmd::data_names {

inline constexpr const char* kHostLog = "host.log";
inline constexpr const char* kSettings = "settings.json";  // the "anywhere" switch among the setup's choices
inline constexpr const char* kIncoming = "Incoming";       // files on their way in
inline constexpr const char* kAgentHooks = "agent-hooks";  // the agents' state hooks write here
inline constexpr const char* kAgentTurns = "agent-turns.json";
inline constexpr const char* kDecks = "decks";  // the phones' Control Decks and their queued edits
inline constexpr const char* kSendSocket = files::kSendSocket;

}  // namespace quillmere::cmd::data_names

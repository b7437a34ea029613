#include "agents/resume/presence.h"

namespace quillmere::agents::resume {

std::pair<std::chrono::milliseconds, bool> SystemIdle() { return {std::chrono::milliseconds(0), false}; }
std::pair<bool, bool> SessionLocked() { return {false, false}; }

}  // namespace quillmere::agents::resume

#pragma once
// What the sessions ask of this computer's own processes, in a form for each
// platform (usage_linux.cpp, usage_windows.cpp).

#include <optional>
#include <string_view>

#include "agents/sessions/engine.h"

namespace quillmere::agents::sessions::internal {

// This computer's own process times (the Windows form); nothing when the root is not handled there.
std::optional<std::optional<Usage>> SystemUsage(std::string_view root, int pid);

}  // namespace quillmere::agents::sessions::internal

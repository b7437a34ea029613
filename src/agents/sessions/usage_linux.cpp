#include <unistd.h>

#include <optional>
#include <string_view>

#include "agents/sessions/internal/usage.h"

namespace quillmere::agents::sessions::internal {

// Linux reads its own processes through /proc like any other root.
std::optional<std::optional<Usage>> SystemUsage(std::string_view, int) { return std::nullopt; }

}  // namespace quillmere::agents::sessions::internal

namespace quillmere::agents::sessions {

int CurrentUid() { return static_cast<int>(getuid()); }

}  // namespace quillmere::agents::sessions

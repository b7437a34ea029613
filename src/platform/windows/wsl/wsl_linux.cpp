// Linux has no WSL distributions of its own.

#include "platform/windows/wsl/wsl.h"

namespace quillmere::wsl::internal {

std::vector<Registered> ReadRegistered() { return {}; }
std::optional<std::string> ListRunning() { return std::nullopt; }

}  // namespace quillmere::wsl::internal

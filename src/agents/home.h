#pragma once
// The user's home folder, where the agents keep their settings and sessions.

#include <string>

namespace quillmere::agents {

// The user's home folder; "" when it is not known.
std::string HomeFolder();

}  // namespace quillmere::agents

#pragma once
// What a failed call on the session's bus says, for a log line or a failure.

#include <string>

#include <sdbus-c++/Error.h>

namespace quillmere::linuxscreen {

// Its message, else its name.
inline std::string Message(const sdbus::Error& e) { return e.getMessage().empty() ? e.getName() : e.getMessage(); }

}  // namespace quillmere::linuxscreen

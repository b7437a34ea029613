#pragma once
// Windows error codes as failures (Windows builds only).

#include <string_view>

#include "core/base/error.h"

namespace quillmere::base {

// "op path: <the system's text for code>", keeping the code reachable.
Error WindowsError(unsigned long code, std::string_view op = {}, std::string_view path = {});

}  // namespace quillmere::base

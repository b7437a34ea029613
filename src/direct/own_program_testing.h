#pragma once
// The running program's own file, for a benchmark that starts a second copy
// of itself (a fresh process, not a fork of one whose threads already run).

#include <string>

#include "base/error.h"

namespace quillmere::direct {

base::Result<std::string> OwnProgram();

}  // namespace quillmere::direct

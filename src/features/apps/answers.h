#pragma once
// The app vocabulary read from JSON, as a desktop shell that answers in JSON
// gives it. A key that is missing or null keeps its zero value; a key of the
// wrong type, or text that is not JSON, is an error.

#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "features/apps/apps.h"

namespace quillmere::apps {

base::Result<std::vector<RunningApp>> ReadRunning(std::string_view json);
base::Result<std::vector<InstalledApp>> ReadInstalled(std::string_view json);
base::Result<Windows> ReadWindows(std::string_view json);
base::Result<Focus> ReadFocus(std::string_view json);
base::Result<Result> ReadResult(std::string_view json);

}  // namespace quillmere::apps

#pragma once
// The desktop's own shell, as the app and window service reaches it: the
// Windows shell on Windows, the desktop session's shell on Linux.

#include <memory>

#include "apps/service.h"

namespace quillmere::apps {

// One per process: the host's app service and the features that follow the
// front app share it. Never fails; a shell that cannot serve says so
// through Available.
std::unique_ptr<Shell> NewSystemShell();

}  // namespace quillmere::apps

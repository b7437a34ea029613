#pragma once
// The desktop's own shell, as the app and window service reaches it: the
// Windows shell on Windows, the desktop session's shell on Linux.

#include <memory>

#include "features/apps/service.h"

namespace quillmere::desktop {
class Desktop;
}  // namespace quillmere::desktop

namespace quillmere::apps {

// One per process: the host's app service and the features that follow the
// front app share it. On Windows the system's shell (desktop is not used); on
// Linux the client of the shell extension on the desktop session's bus (null
// when there is no session). A shell that cannot serve says so through Available.
std::unique_ptr<Shell> NewSystemShell(std::shared_ptr<desktop::Desktop> desktop);

}  // namespace quillmere::apps

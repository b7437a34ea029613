#pragma once
// The desktop shell of the computer the host runs on, for the app service.

#include <memory>

#include "apps/service.h"

namespace quillmere::desktop {
class Desktop;
}  // namespace quillmere::desktop

namespace quillmere::apps {

// On Windows the system's shell; on Linux the client of the shell extension
// on the given desktop session's bus (null when there is no session).
std::unique_ptr<Shell> NewSystemShell(std::shared_ptr<desktop::Desktop> desktop);

}  // namespace quillmere::apps

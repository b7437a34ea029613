#include "cmd/quillmere-host/desktop_shell.h"
#include "features/apps/focus.h"
#include "features/apps/shell.h"

namespace quillmere::cmd::platform {

// The foreground window, read on its own, is both the focus and the front.
CommandShell DesktopShell() {
  std::shared_ptr<apps::FocusSource> focus = apps::DesktopFocusSource();
  return {apps::NewSystemShell(nullptr), focus, focus};
}

}  // namespace quillmere::cmd::platform

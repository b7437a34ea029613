#include "apps/shell.h"
#include "cmd/quillmere-host/desktop_shell.h"
#include "workkind/feature.h"

namespace quillmere::cmd::platform {

CommandShell DesktopShell() {
  std::shared_ptr<agents::FocusSource> focus = agents::DesktopFocusSource();
  return {apps::NewSystemShell(nullptr), focus, workkind::FrontOf(focus)};
}

}  // namespace quillmere::cmd::platform

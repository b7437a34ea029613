#pragma once
// The desktop's shell for a command that runs without a host: its windows
// and monitors, the window with the focus and the app in front, as the
// host's own features read them.

#include <memory>
#include <string>

#include "features/apps/focus.h"
#include "features/apps/service.h"

namespace quillmere::cmd {

struct CommandShell {
  std::shared_ptr<apps::Shell> shell;
  std::shared_ptr<apps::FocusSource> focus;  // the focused window
  std::shared_ptr<apps::FocusSource> front;  // the app in front
};

namespace platform {
// Windows: the system's shell and foreground window. Linux: the program's
// shell extension on the desktop session this command runs in (the session
// bus of DBUS_SESSION_BUS_ADDRESS): a terminal of the host's own session
// reaches it; elsewhere every call fails with the reason, which the commands
// report as the shell not answering.
CommandShell DesktopShell();
}  // namespace platform

}  // namespace quillmere::cmd

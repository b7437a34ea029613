/*
 * Builds a command's shell on the session bus named in the environment; the focus and front
 * sources both read through that one shell. A failure to connect comes back as the connector's
 * result, not from DesktopShell itself.
 */
#include <sys/stat.h>

#include <cstdlib>

#include <sdbus-c++/sdbus-c++.h>

#include "cmd/quillmere-host/desktop_shell.h"
#include "features/apps/focus.h"
#include "features/apps/shell_linux.h"

namespace quillmere::cmd::platform {

CommandShell DesktopShell() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string address = bus != nullptr ? bus : "";
  auto shell = std::make_shared<apps::ExtensionShell>(
      [address]() -> base::Result<std::unique_ptr<sdbus::IConnection>> {
        if (address.empty()) return base::Fail("no desktop session here (DBUS_SESSION_BUS_ADDRESS is not set)");
        // The bus library leaks what it made when the socket is not there, so
        // a missing socket is told here.
        if (address.starts_with("unix:path=")) {
          // Skips the 10 characters of "unix:path=" and stops at the first comma:
          // "unix:path=/run/user/1000/bus,guid=ab" gives "/run/user/1000/bus". With no comma the
          // count is still huge, and substr stops at the end.
          const std::string path = address.substr(10, address.find(',') - 10);
          struct stat st {};
          if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            return base::Fail("no desktop session at " + path);
          }
        }
        try {
          return sdbus::createSessionBusConnectionWithAddress(address);
        } catch (const sdbus::Error& e) {
          return base::Fail("the desktop session's bus: " + (e.getMessage().empty() ? e.getName() : e.getMessage()));
        }
      },
      apps::ExtensionShell::Options{});
  return {shell, apps::FocusOf(shell), apps::FrontOf(shell)};
}

}  // namespace quillmere::cmd::platform

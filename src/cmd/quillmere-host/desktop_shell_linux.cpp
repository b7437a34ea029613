#include <sys/stat.h>

#include <cstdlib>

#include <sdbus-c++/sdbus-c++.h>

#include "cmd/quillmere-host/desktop_shell.h"
#include "cmd/quillmere-host/extension_focus_linux.h"

namespace quillmere::cmd {

namespace {

class ShellFocus : public agents::FocusSource {
 public:
  explicit ShellFocus(std::shared_ptr<apps::ExtensionShell> shell) : shell_(std::move(shell)) {}
  agents::FocusReading Focus() override {
    auto f = shell_->FocusNow();
    if (!f) return {{}, base::Fail(f.error())};
    agents::FocusReading r;
    if (f->window) r.focus.window = agents::WindowOf(*f->window);
    r.focus.dialog = f->dialog;
    r.focus.overview = f->overview;
    r.focus.screen = {f->screen.x, f->screen.y, f->screen.w, f->screen.h, f->screen.primary};
    return r;
  }
  base::Queue<char>& FocusChanges() override { return shell_->FocusChanges(); }

 private:
  const std::shared_ptr<apps::ExtensionShell> shell_;
};

class ShellFront : public workkind::FocusSource {
 public:
  explicit ShellFront(std::shared_ptr<apps::ExtensionShell> shell) : shell_(std::move(shell)) {}
  base::Result<apps::Focus> Front() override { return shell_->Front(); }
  base::Queue<char>& FrontChanges() override { return shell_->FrontChanges(); }

 private:
  const std::shared_ptr<apps::ExtensionShell> shell_;
};

}  // namespace

std::shared_ptr<agents::FocusSource> ExtensionFocus(std::shared_ptr<apps::ExtensionShell> shell) {
  return std::make_shared<ShellFocus>(std::move(shell));
}
std::shared_ptr<workkind::FocusSource> ExtensionFront(std::shared_ptr<apps::ExtensionShell> shell) {
  return std::make_shared<ShellFront>(std::move(shell));
}

namespace platform {

CommandShell DesktopShell() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string address = bus != nullptr ? bus : "";
  auto shell = std::make_shared<apps::ExtensionShell>(
      [address]() -> base::Result<std::unique_ptr<sdbus::IConnection>> {
        if (address.empty()) return base::Fail("no desktop session here (DBUS_SESSION_BUS_ADDRESS is not set)");
        // The bus library leaks what it made when the socket is not there, so
        // a missing socket is told here.
        if (address.starts_with("unix:path=")) {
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
  return {shell, ExtensionFocus(shell), ExtensionFront(shell)};
}

}  // namespace platform
}  // namespace quillmere::cmd

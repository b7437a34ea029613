#include "platform/linux/desktop/idle.h"

#include <cstdint>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/linux/desktop/desktop.h"

namespace quillmere::desktop {

namespace {
constexpr auto kCallLimit = std::chrono::seconds(2);
}  // namespace

std::pair<std::chrono::milliseconds, bool> IdleTime(Desktop& desktop) {
  auto bus = desktop.Bus();
  if (!bus) return {std::chrono::milliseconds(0), false};
  try {
    auto proxy = sdbus::createProxy(**bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core");
    uint64_t ms = 0;
    proxy->callMethod("GetIdletime")
        .onInterface("org.gnome.Mutter.IdleMonitor")
        .withTimeout(kCallLimit)
        .storeResultsTo(ms);
    return {std::chrono::milliseconds(ms), true};
  } catch (const sdbus::Error&) {
    return {std::chrono::milliseconds(0), false};
  }
}

std::pair<bool, bool> ScreenSaverActive(Desktop& desktop) {
  auto bus = desktop.Bus();
  if (!bus) return {false, false};
  try {
    auto proxy = sdbus::createProxy(**bus, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver");
    bool active = false;
    proxy->callMethod("GetActive").onInterface("org.gnome.ScreenSaver").withTimeout(kCallLimit).storeResultsTo(
        active);
    return {active, true};
  } catch (const sdbus::Error&) {
    return {false, false};
  }
}

}  // namespace quillmere::desktop

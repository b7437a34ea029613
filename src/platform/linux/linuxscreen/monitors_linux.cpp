// The session's monitors as Mutter lays them out, read from its display configuration.

#include "platform/linux/linuxscreen/monitors.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cmath>
#include <map>

#include "host/screen/screen.h"
#include "platform/linux/desktop/desktop.h"
#include "platform/linux/desktop/no_answer_linux.h"
#include "platform/linux/linuxscreen/bus_linux.h"

namespace quillmere::linuxscreen {

// Makes one blocking call to Mutter, then joins two lists of its reply by connector: the logical
// monitors give place, scale and the primary flag, the physical ones the name and current mode.
// The result keeps the logical monitors' order, from which DisplaysOf counts its ids.
base::Result<std::vector<Output>> Outputs(desktop::Desktop& desk, base::Duration limit) {
  auto bus = desk.Bus();
  if (!bus) return base::Fail(bus.error());
  using Spec = sdbus::Struct<std::string, std::string, std::string, std::string>;  // connector, vendor, product, serial
  using Mode = sdbus::Struct<std::string, int32_t, int32_t, double, double, std::vector<double>,
                             std::map<std::string, sdbus::Variant>>;
  using Monitor = sdbus::Struct<Spec, std::vector<Mode>, std::map<std::string, sdbus::Variant>>;
  using Logical = sdbus::Struct<int32_t, int32_t, double, uint32_t, bool, std::vector<Spec>,
                                std::map<std::string, sdbus::Variant>>;
  uint32_t serial = 0;
  std::vector<Monitor> monitors;
  std::vector<Logical> logical;
  std::map<std::string, sdbus::Variant> props;
  try {
    auto proxy = sdbus::createProxy(**bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig");
    proxy->callMethod("GetCurrentState")
        .onInterface("org.gnome.Mutter.DisplayConfig")
        .withTimeout(limit)
        .storeResultsTo(serial, monitors, logical, props);
  } catch (const sdbus::Error& e) {
    const std::string text = "the desktop's monitors: " + Message(e);
    // Only an error that NoAnswer accepts carries ErrNoDesktop as its cause; the others keep just
    // the text.
    return base::Fail(desktop::NoAnswer(e) ? base::Error::WithCause(text, host::screen::ErrNoDesktop())
                                           : base::Error(text));
  }
  // Layout mode 1 places monitors by their scaled (logical) size, 2 by their pixels.
  bool scaled = true;
  // A missing property, or one that is not a uint32, leaves scaled true.
  if (auto it = props.find("layout-mode"); it != props.end()) {
    try {
      scaled = it->second.get<uint32_t>() != 2;
    } catch (const sdbus::Error&) {
    }
  }
  std::vector<Output> out;
  for (const Logical& l : logical) {
    // The sizes are divided by this below, so a zero, negative or non-finite scale becomes 1.0.
    const double scale = std::get<2>(l) > 0 && std::isfinite(std::get<2>(l)) ? std::get<2>(l) : 1.0;
    // Mirrored monitors share one logical monitor; each gets its own Output with the same position
    // and primary flag.
    for (const Spec& spec : std::get<5>(l)) {
      Output o{.connector = std::get<0>(spec), .x = std::get<0>(l), .y = std::get<1>(l), .primary = std::get<4>(l)};
      for (const Monitor& m : monitors) {
        if (std::get<0>(std::get<0>(m)) != o.connector) continue;
        if (auto it = std::get<2>(m).find("display-name"); it != std::get<2>(m).end()) {
          try {
            o.name = it->second.get<std::string>();
          } catch (const sdbus::Error&) {
          }
        }
        for (const Mode& mode : std::get<1>(m)) {
          auto cur = std::get<6>(mode).find("is-current");
          bool current = false;
          try {
            // A mode without the flag, or with one that is not a bool, counts as not current.
            current = cur != std::get<6>(mode).end() && cur->second.get<bool>();
          } catch (const sdbus::Error&) {
          }
          if (!current) continue;
          o.pixels_wide = std::get<1>(mode);
          o.pixels_high = std::get<2>(mode);
        }
      }
      // The pixel size is still 0 when no current mode was found. Skipping the monitor here leaves
      // no gap in the ids.
      if (o.pixels_wide <= 0 || o.pixels_high <= 0) continue;  // not showing anything
      // At scale 1.5 a 2560x1440 mode becomes 1707x960 points, as 1706.67 rounds up; in layout
      // mode 2 it stays 2560x1440.
      o.w = scaled ? static_cast<int>(std::lround(o.pixels_wide / scale)) : o.pixels_wide;
      o.h = scaled ? static_cast<int>(std::lround(o.pixels_high / scale)) : o.pixels_high;
      out.push_back(std::move(o));
    }
  }
  return out;
}

}  // namespace quillmere::linuxscreen

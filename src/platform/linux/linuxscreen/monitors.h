#pragma once
// The desktop session's monitors as the phone's display list: which one the
// screen records, and which one a phone's ask or a followed window picks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "host/screen/screen.h"

namespace quillmere::desktop {
class Desktop;
}  // namespace quillmere::desktop

namespace quillmere::linuxscreen {

// One monitor as the compositor lays it out.
struct Output {
  std::string connector{};  // what the screen cast records it by
  std::string name{};
  int x = 0, y = 0, w = 0, h = 0;  // its place and size on the desktop, in points
  int pixels_wide = 0, pixels_high = 0;
  bool primary = false;
};

// The connector recorded for an empty one: the primary's, else the first's.
std::string ShownConnector(const std::vector<Output>& outputs, std::string_view shown);
// Ids count from 1 in the compositor's order; the connector is the uuid.
host::screen::DisplayList DisplaysOf(const std::vector<Output>& outputs, std::string_view shown);
// By uuid, else by id; the primary (else the first) for an ask no monitor
// answers. None only without monitors.
std::optional<Output> PickOutput(const std::vector<Output>& outputs, std::string_view uuid, uint32_t id);

// The session's monitors as Mutter lays them out (its display configuration); Linux only.
base::Result<std::vector<Output>> Outputs(desktop::Desktop& desk, base::Duration limit);

}  // namespace quillmere::linuxscreen

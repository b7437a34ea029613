/*
 * Turns the session's monitors into the phone's display list and resolves which one is meant.
 * DisplaysOf marks the shown entry through ShownConnector, which falls back on PickOutput, so both
 * share one default. An id is a position in the vector plus one, so it holds only while the order
 * stays the same.
 */
#include "platform/linux/linuxscreen/monitors.h"

namespace quillmere::linuxscreen {

std::string ShownConnector(const std::vector<Output>& outputs, std::string_view shown) {
  for (const Output& o : outputs) {
    if (o.connector == shown) return o.connector;
  }
  auto pick = PickOutput(outputs, "", 0);
  // Without monitors the asked connector comes back unchanged.
  return pick ? pick->connector : std::string(shown);
}

host::screen::DisplayList DisplaysOf(const std::vector<Output>& outputs, std::string_view shown) {
  host::screen::DisplayList list;
  const std::string recorded = ShownConnector(outputs, shown);
  for (size_t i = 0; i < outputs.size(); ++i) {
    const Output& o = outputs[i];
    const auto id = static_cast<uint32_t>(i + 1);
    list.displays.push_back({.id = id, .uuid = o.connector, .name = o.name.empty() ? o.connector : o.name,
                             .x = o.x, .y = o.y, .w = o.w, .h = o.h, .pixels_wide = o.pixels_wide,
                             .pixels_high = o.pixels_high, .main = o.primary});
    if (o.connector == recorded) list.shown = id;
  }
  return list;
}

std::optional<Output> PickOutput(const std::vector<Output>& outputs, std::string_view uuid, uint32_t id) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (!uuid.empty() && outputs[i].connector == uuid) return outputs[i];
  }
  // An id counts only without a uuid: an unknown uuid with id 1 goes on to the primary.
  if (uuid.empty() && id >= 1 && id <= outputs.size()) return outputs[id - 1];
  for (const Output& o : outputs) {
    if (o.primary) return o;
  }
  if (outputs.empty()) return std::nullopt;
  return outputs.front();
}

}  // namespace quillmere::linuxscreen

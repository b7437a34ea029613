#pragma once
// The relay presence query: whether a paired host is online at its relay room.

#include <memory>
#include <optional>
#include <string>

#include "core/base/context.h"
#include "net/relayaddr/relayaddr.h"

namespace quillmere::viewer::app {

// Online or not from the relay; none when no base answered well.
std::optional<bool> Presence(const base::Context& ctx, const std::string& relay_url,
                             const std::shared_ptr<relayaddr::List>& relays);

}  // namespace quillmere::viewer::app

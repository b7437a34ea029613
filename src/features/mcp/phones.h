#pragma once
// Which paired phone a tool means: one named by its name or id, the one to
// send to, or the one whose Control Deck to use, with the sentences an
// assistant reads when there is none.

#include <string>
#include <vector>

#include "core/base/error.h"
#include "features/mcp/tool_host.h"

namespace quillmere::mcp {

// The paired phones (devices without a kind), most recently seen first;
// phones seen at the same time keep their stored order.
std::vector<store::Device> PhoneList(ToolHost& host);

base::Result<store::Device> FindPhone(ToolHost& host, const std::string& name);
// A named phone, else the newest live link's phone, else the one seen last.
base::Result<store::Device> SendPhone(ToolHost& host, const std::string& name);
// A named phone with a deck, else the deck phone with a live link that sent
// its layout, else the deck phone synced last.
base::Result<store::Device> DeckPhone(ToolHost& host, const std::string& name);
base::Error NoDeckYet(const store::Device& phone);

}  // namespace quillmere::mcp

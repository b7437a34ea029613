#pragma once
// The MCP server over standard input and output: one JSON-RPC message a
// line each way, until the input closes.

#include <istream>
#include <ostream>

#include "mcp/server.h"

namespace quillmere::mcp {

// Tool calls run on tasks of their own, so a slow tool does not hold the
// messages behind it; answers are written whole, one line each.
void RunStdio(const Server& server, std::istream& in, std::ostream& out);

}  // namespace quillmere::mcp

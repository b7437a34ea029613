#pragma once
// The MCP server over standard input and output: one JSON-RPC message a
// line each way, until the input closes.

#include <istream>
#include <ostream>

#include "features/mcp/server.h"

namespace quillmere::mcp {

// Each message is served as it is read; a caller that may wait long (the
// bridge's Forward) answers later from a thread of its own, so a slow tool
// does not hold the messages behind it. Answers are written whole, one line
// each; it returns once every message read is answered.
void RunStdio(const Server& server, std::istream& in, std::ostream& out);

}  // namespace quillmere::mcp

#pragma once
// Assistants on the internet reach the tools through the relay, one MCP HTTP
// request at a time: each is served in memory by a server over the reduced
// catalog, with files refused before any tool sees them.

#include <functional>
#include <map>
#include <string>

#include "features/mcp/server.h"

namespace quillmere::mcp {

// The server over the reduced catalog with the remote instructions.
Server NewRemoteServer(const std::string& version, Caller caller);

struct RemoteAnswer {
  int status = 200;
  std::string body;  // empty when the exchange has none
};
// Serves one relayed request; `client` names the caller for every call of it.
// done is called once, when the request's tools have answered.
void ServeRemote(const std::string& version, const Caller& caller, const std::string& client, const std::string& body,
                 const std::map<std::string, std::string>& headers, std::function<void(RemoteAnswer)> done);

// {"error":{"code":-32600,"message":...},"id":null,"jsonrpc":"2.0"}
std::string RpcError(const std::string& message);

}  // namespace quillmere::mcp

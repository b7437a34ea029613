#pragma once
// What stands in front of the MCP server on local HTTP: only the path
// "/mcp", only requests addressed to the loopback name and port, never a web
// page's, and only with the bearer token. Same-user peers are checked by the
// listener before a request gets here.

#include <functional>
#include <string>

#include "features/mcp/server.h"

namespace quillmere::mcp {

struct HttpIn {
  std::string method;
  std::string path;
  std::string host;
  std::string origin;
  std::string authorization;
  std::string content_type;
  std::string accept;
  std::string body;
};

class HttpHandler {
 public:
  HttpHandler(const Server& server, int port, std::string token)
      : server_(server), port_(port), token_(std::move(token)) {}

  // Called once with the answer, maybe before Serve returns.
  void Serve(const HttpIn& request, std::function<void(Server::HttpAnswer)> done) const;

 private:
  bool AllowedHost(const std::string& value) const;

  const Server& server_;
  int port_;
  std::string token_;
};

}  // namespace quillmere::mcp

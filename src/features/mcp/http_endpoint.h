#pragma once
// Local HTTP for assistants: the MCP server at http://127.0.0.1:<port>/mcp
// behind the checks of HttpHandler, for this user's processes only, each
// request answered when its tools answer.

#include <memory>

#include "core/base/error.h"
#include "features/mcp/http.h"
#include "net/httpd/server.h"

namespace quillmere::mcp {

class HttpEndpoint {
 public:
  // Listens at once; the error is the listen error. A port still held by
  // another process is tried again in the background, first after
  // listen_retry, until it is free (one log line). listening, when set, is
  // called once the port is held.
  static base::Result<std::unique_ptr<HttpEndpoint>> Serve(
      const std::string& version, Caller caller, int port, std::string token,
      base::Duration listen_retry = std::chrono::milliseconds(100), std::function<void()> listening = nullptr);
  ~HttpEndpoint();
  void Close();
  // Whether the port is held yet.
  bool Listening() const;
  // The port this process serves assistants over HTTP on (held, or still
  // tried for), for `mcp --help` to be told; 0 while it serves none.
  static int Served();

 private:
  struct State;
  explicit HttpEndpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quillmere::mcp

/*
 * Serves MCP over HTTP on a given port. Each request is copied out of the HTTP server's callback
 * and handled on a task group, whose task sends the reply when the handler is done.
 */
#include "mcp/http_endpoint.h"

#include "base/tasks.h"

namespace quillmere::mcp {

struct HttpEndpoint::State {
  // Members are built in declaration order, so server must stay declared before handler, which is
  // constructed from it.
  State(const std::string& version, Caller caller, int port, std::string token)
      : server(NewServer(version, std::move(caller))), handler(server, port, std::move(token)) {}
  Server server;
  HttpHandler handler;
  base::TaskGroup requests;  // a tool may wait for a phone: never on the loop
  std::unique_ptr<httpd::Server> http;
};

base::Result<std::unique_ptr<HttpEndpoint>> HttpEndpoint::Serve(const std::string& version, Caller caller, int port,
                                                                std::string token) {
  auto state = std::make_shared<State>(version, std::move(caller), port, std::move(token));
  // The state owns the HTTP server, which holds this handler; a weak pointer avoids a cycle. Once
  // the state is gone, a late request gets a 503.
  std::weak_ptr<State> weak = state;
  // Every path reaches the handler, which says 404 itself for any but /mcp.
  const httpd::Handler serve = [weak](const httpd::Request& r, httpd::Reply reply) {
    auto s = weak.lock();
    if (!s) return reply(httpd::Response::Text(503, "Quillmere is stopping"));
    // The task may run after this callback has returned, so it takes these fields and not the
    // reference r.
    HttpIn in{r.method, r.path, r.Header("Host"), r.Header("Origin"), r.Header("Authorization"),
              r.Header("Content-Type"), r.Header("Accept"), r.body};
    s->requests.Spawn([s, in = std::move(in), reply = std::move(reply)] {
      const Server::HttpAnswer a = s->handler.Serve(in);
      httpd::Response out;
      out.status = a.status;
      out.body = a.body;
      if (!a.content_type.empty()) out.headers.emplace_back("Content-Type", a.content_type);
      for (const auto& [k, v] : a.headers) out.headers.emplace_back(k, v);
      reply(std::move(out));
    });
  };
  std::vector<httpd::Route> routes = {{"", "/mcp", serve, nullptr, nullptr}};
  auto http = httpd::Server::Listen(port, std::move(routes), {.header_limit = 16 * 1024,
                                                               .body_limit = Server::kMaxBody,
                                                               .header_timeout = std::chrono::seconds(10),
                                                               .idle_timeout = std::chrono::seconds(60),
                                                               .loop = nullptr});
  if (!http) return base::Fail(http.error());
  state->http = std::move(*http);
  return std::unique_ptr<HttpEndpoint>(new HttpEndpoint(std::move(state)));
}

// Stops the HTTP server before waiting, so that it brings in no new requests, then blocks until
// the running ones end. The destructor calls this too, so an explicit Close is followed by a
// second one.
void HttpEndpoint::Close() {
  if (state_->http) state_->http->Close();
  state_->requests.Wait();
}

HttpEndpoint::~HttpEndpoint() { Close(); }

}  // namespace quillmere::mcp

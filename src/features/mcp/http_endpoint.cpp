#include "features/mcp/http_endpoint.h"

#include <atomic>

#include "core/base/format.h"
#include "core/base/tasks.h"

namespace quillmere::mcp {

namespace {
// Up to this size a request's JSON is read on the loop: well under a millisecond.
constexpr size_t kReadOnLoop = 64 * 1024;
// A process serves assistants on one port at most.
std::atomic<int> served{0};
}  // namespace

struct HttpEndpoint::State {
  State(const std::string& version, Caller caller, int port, std::string token)
      : port(port), server(NewServer(version, std::move(caller))), handler(server, port, std::move(token)) {}
  const int port;
  Server server;
  HttpHandler handler;
  base::TaskGroup large;  // bodies that take long to read are read off the loop
  std::unique_ptr<httpd::Server> http;
};

base::Result<std::unique_ptr<HttpEndpoint>> HttpEndpoint::Serve(const std::string& version, Caller caller, int port,
                                                                std::string token, base::Duration listen_retry,
                                                                std::function<void()> listening) {
  auto state = std::make_shared<State>(version, std::move(caller), port, std::move(token));
  std::weak_ptr<State> weak = state;
  // Every path reaches the handler, which says 404 itself for any but /mcp.
  const httpd::Handler serve = [weak](const httpd::Request& r, httpd::Reply reply) {
    auto s = weak.lock();
    if (!s) return reply(httpd::Response::Text(503, "Quillmere is stopping"));
    HttpIn in{r.method, r.path, r.Header("Host"), r.Header("Origin"), r.Header("Authorization"),
              r.Header("Content-Type"), r.Header("Accept"), r.body};
    // The answer is written when it comes: at once for the methods that
    // need no tool and for tools that never block, later for the rest (the
    // assistant runs those on workers of its own).
    const auto serve = [s, in = std::move(in), reply = std::move(reply)] {
      // The answer keeps the server it comes through.
      s->handler.Serve(in, [s, reply](Server::HttpAnswer a) {
        httpd::Response out;
        out.status = a.status;
        out.body = std::move(a.body);
        if (!a.content_type.empty()) out.headers.emplace_back("Content-Type", a.content_type);
        for (const auto& [k, v] : a.headers) out.headers.emplace_back(k, v);
        reply(std::move(out));
      });
    };
    if (r.body.size() > kReadOnLoop) return s->large.Spawn(serve);
    serve();
  };
  std::vector<httpd::Route> routes = {{"", "/mcp", serve, nullptr, nullptr}};
  // A host started again at once may find its port still held by the copy
  // before it, ending: it takes the port as soon as that lets go.
  httpd::Settings settings;
  settings.header_limit = 16 * 1024;
  settings.body_limit = Server::kMaxBody;
  settings.header_timeout = std::chrono::seconds(10);
  settings.idle_timeout = std::chrono::seconds(60);
  settings.listen_in_background = true;
  settings.listen_retry = listen_retry;
  settings.name = base::Sprintf("mcp: HTTP on 127.0.0.1:%d", port);
  settings.listening = std::move(listening);
  auto http = httpd::Server::Listen(port, std::move(routes), std::move(settings));
  if (!http) return base::Fail(http.error());
  state->http = std::move(*http);
  served = port;
  return std::unique_ptr<HttpEndpoint>(new HttpEndpoint(std::move(state)));
}

void HttpEndpoint::Close() {
  int mine = state_->port;
  served.compare_exchange_strong(mine, 0);
  if (state_->http) state_->http->Close();
  state_->large.Wait();
}

int HttpEndpoint::Served() { return served; }

HttpEndpoint::~HttpEndpoint() { Close(); }

bool HttpEndpoint::Listening() const { return state_->http->Listening(); }

}  // namespace quillmere::mcp

#pragma once
// A small HTTP and WebSocket server on the shared loop, for the local pages
// and endpoints other programs of this user reach on 127.0.0.1: routes by
// method and path, limits on a request's header and body and on the bodies
// held at once, time-outs for reading a header, a body and for an idle
// connection, a WebSocket upgrade on a
// route, and only connections of this user's processes admitted (the
// loopback check, failing closed). An idle connection costs no thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/format.h"
#include "net/web/web.h"

namespace quillmere::base {
class Loop;
}  // namespace quillmere::base

namespace quillmere::httpd {

using Headers = web::Headers;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target up to its "?"
  Headers headers;
  std::string body;
  // The first value of a header (names compare without case), empty when absent.
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A plain-text answer: the body and a line end.
  static Response Text(int status, std::string_view text);
};

// Hands a request's answer back, once, from any thread.
using Reply = std::function<void(Response)>;
// Answers a request; runs on the connection's strand and must not block:
// work that takes long calls reply later.
using Handler = std::function<void(const Request&, Reply)>;
// Takes a WebSocket accepted on a route; it is the handler's from then on.
using Accepted = std::function<void(const Request&, std::unique_ptr<web::WebSocket>)>;
// Looks at an upgrade before it is accepted: an answer refuses it.
using UpgradeCheck = std::function<std::optional<Response>(const Request&)>;

struct Route {
  std::string method;  // empty: any method
  std::string path;    // the exact path
  Handler http;        // for requests that are no upgrade
  Accepted socket;     // when set, the route takes WebSocket upgrades
  UpgradeCheck check;  // optional, before an upgrade is accepted
};

struct Settings {
  size_t header_limit = 16 * 1024;
  size_t body_limit = 4 * 1024 * 1024;
  // The bytes of the request bodies being read, across all connections: a
  // body that would pass it is refused (503) rather than waited for. A body
  // of announced length counts whole from its header's end, when room for
  // it is made; a chunked one as it grows. At least body_limit.
  size_t bodies_limit = 16 * 1024 * 1024;
  // From a connection's start, or from a request's first byte, to its header's end.
  base::Duration header_timeout = std::chrono::seconds(10);
  // From a request's header's end to its body's end.
  base::Duration body_timeout = std::chrono::seconds(10);
  // How long a connection may wait for its next request.
  base::Duration idle_timeout = std::chrono::seconds(60);
  // The loop the connections run on; base::Loop::Shared() when absent. It
  // must outlive the server.
  base::Loop* loop = nullptr;
  // A port still held by someone else (the copy of the program before this
  // one, ending) is tried again after listen_retry, then twice as long each
  // time up to listen_retry_most between tries. Listen keeps trying for
  // listen_wait before it fails, but fails at once when a live listener
  // answers on the port: only a port held with nobody accepting on it (a
  // listener closing, connections lingering) is worth the wait. With
  // listen_in_background it answers at once and keeps trying on the loop
  // until it gets the port or is closed, with one log line. Other failures
  // are returned at once.
  base::Duration listen_wait = base::Duration::zero();
  bool listen_in_background = false;
  base::Duration listen_retry = std::chrono::milliseconds(100);
  base::Duration listen_retry_most = std::chrono::seconds(2);
  // Who is listening, for that log line ("mcp: HTTP on 127.0.0.1:52710").
  std::string name;
  // Called once the port is held: within Listen, or later on the loop when
  // it was got in the background.
  std::function<void()> listening;
  // When set, connections of other users' processes are kept long enough to
  // be answered: each request of theirs that matches a route gets this
  // answer, and never reaches the route. When absent they are closed
  // unanswered.
  std::function<Response(const Request&)> stranger;
  // Optional headers of every upgrade's 101 answer.
  std::function<Headers(const Request&)> upgrade_headers;
};

class Server {
 public:
  // Listens on TCP at 127.0.0.1 and port (0: a free one) and serves the routes.
  // The port is the caller's alone (exclusive use on Windows) and is taken
  // again while connections of an earlier listener linger.
  static base::Result<std::unique_ptr<Server>> Listen(int port, std::vector<Route> routes, Settings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on, or asked for while still trying to get it.
  int port() const;
  // Whether the port is held (false while still trying in the background).
  bool Listening() const;
  // Stops listening and ends the connections still answering HTTP; once it
  // returns no handler is called again (WebSockets handed over stay their
  // owners'). Must not be called from a handler.
  void Close();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quillmere::httpd

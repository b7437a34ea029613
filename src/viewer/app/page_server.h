#pragma once
// The local page server: the viewer page and its websocket on 127.0.0.1,
// served from memory under a secret first path segment, with the exact Host
// header and Origin, and only to processes of this user (the HTTP server's
// loopback check), so neither another user of this computer nor a web site in
// the browser can reach the viewer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/tasks.h"
#include "net/httpd/server.h"
#include "viewer/app/page_conn.h"

namespace quillmere::viewer::app {

class App;

struct PageServerSettings {
  uint64_t message_limit = 2 * 1024 * 1024;  // one message from the page
  PageConnSettings conn;
  // A port asked for that is still held is tried again (after listen_retry,
  // then on a doubling back-off) for this long before the viewer gives up.
  base::Duration listen_wait = std::chrono::seconds(10);
  base::Duration listen_retry = std::chrono::milliseconds(100);
};

class PageServer {
 public:
  static base::Result<std::unique_ptr<PageServer>> Listen(App& app, int port, PageServerSettings settings = {});
  // Closes the server and every page connection, and joins their tasks.
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/<secret>/"
  std::string Url() const;

 private:
  PageServer(App& app, PageServerSettings settings);
  std::optional<httpd::Response> Refused(const httpd::Request& r) const;
  httpd::Response File(std::string_view name) const;
  void Serve(std::unique_ptr<web::WebSocket> ws);
  std::string Csp() const;
  httpd::Headers SecurityHeaders() const;

  App& app_;
  const PageServerSettings settings_;
  std::string secret_;
  int port_ = 0;
  std::unique_ptr<httpd::Server> http_;
  base::TaskGroup tasks_;
  std::mutex mu_;
  std::vector<std::weak_ptr<PageConn>> conns_;
  bool closed_ = false;
};

// The names of the page's embedded files, each served under the page's path.
std::vector<std::string_view> PageFileNames();
// The embedded page file of a name; none for a name that isn't one of them.
std::optional<std::string_view> PageFile(std::string_view name);

}  // namespace quillmere::viewer::app

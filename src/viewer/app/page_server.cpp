#include "viewer/app/page_server.h"

#include "core/base/bytes.h"
#include "core/base/log.h"
#include "viewer/app/app.h"

namespace quillmere::viewer::app {
namespace {

constexpr std::string_view kNotFound = "404 page not found";

std::string_view ContentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace

PageServer::PageServer(App& app, PageServerSettings settings) : app_(app), settings_(settings) {}

base::Result<std::unique_ptr<PageServer>> PageServer::Listen(App& app, int port, PageServerSettings settings) {
  std::unique_ptr<PageServer> s(new PageServer(app, settings));
  s->secret_ = base::HexEncode(base::SecureRandomBytes(16));
  const std::string base = "/" + s->secret_ + "/";
  std::vector<httpd::Route> routes;
  auto page = [srv = s.get()](std::string name) {
    return [srv, name](const httpd::Request& r, httpd::Reply reply) {
      if (auto refused = srv->Refused(r)) return reply(std::move(*refused));
      reply(srv->File(name));
    };
  };
  routes.push_back({"", base, page("index.html"), nullptr, nullptr});
  for (std::string_view name : PageFileNames())
    routes.push_back({"", base + std::string(name), page(std::string(name)), nullptr, nullptr});
  httpd::Route ws;
  ws.path = base + "ws";
  ws.check = [srv = s.get()](const httpd::Request& r) -> std::optional<httpd::Response> {
    if (auto refused = srv->Refused(r)) return refused;
    if (r.Header("Origin") != "http://127.0.0.1:" + std::to_string(srv->port_))
      return httpd::Response::Text(403, "forbidden");
    return std::nullopt;
  };
  ws.http = [srv = s.get(), check = ws.check](const httpd::Request& r, httpd::Reply reply) {
    if (auto refused = check(r)) return reply(std::move(*refused));
    reply(httpd::Response::Text(400, "Bad Request"));
  };
  ws.socket = [srv = s.get()](const httpd::Request&, std::unique_ptr<web::WebSocket> socket) {
    srv->Serve(std::move(socket));
  };
  routes.push_back(std::move(ws));
  // The port is known only once listening; the handlers read it after that.
  httpd::Settings http_settings;
  // A port asked for may still be held for a moment by the viewer before
  // this one.
  http_settings.listen_wait = settings.listen_wait;
  http_settings.listen_retry = settings.listen_retry;
  // Another user's process that found the page's path is answered as if it
  // had not, and the refusal is logged; a wrong path or Host is not.
  http_settings.stranger = [srv = s.get()](const httpd::Request& r) {
    if (!srv->Refused(r)) base::Log("viewer: refused a connection from another user of this computer");
    return httpd::Response::Text(404, kNotFound);
  };
  http_settings.upgrade_headers = [srv = s.get()](const httpd::Request&) { return srv->SecurityHeaders(); };
  auto http = httpd::Server::Listen(port, std::move(routes), std::move(http_settings));
  if (!http) return base::Fail(http.error());
  s->http_ = std::move(*http);
  s->port_ = s->http_->port();
  return s;
}

PageServer::~PageServer() {
  if (http_) http_->Close();  // none when listening failed
  std::vector<std::shared_ptr<PageConn>> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& w : conns_)
      if (auto c = w.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->Close();
  open.clear();
  tasks_.Wait();
}

std::string PageServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + secret_ + "/"; }

std::string PageServer::Csp() const {
  return "default-src 'self'; connect-src 'self' ws://127.0.0.1:" + std::to_string(port_) +
         "; img-src 'self' data: blob:; style-src 'self'; script-src 'self'; frame-ancestors 'none'; base-uri 'none'";
}

// Every answer the page gets, its websocket's included.
httpd::Headers PageServer::SecurityHeaders() const {
  return {{"Cache-Control", "no-store"},
          {"Referrer-Policy", "no-referrer"},
          {"X-Content-Type-Options", "nosniff"},
          {"Content-Security-Policy", Csp()}};
}

// The route matched the secret and the page path already; the Host header
// must name this very address, so a page of another site that got the
// browser to resolve its own name to 127.0.0.1 is turned away.
std::optional<httpd::Response> PageServer::Refused(const httpd::Request& r) const {
  if (r.Header("Host") != "127.0.0.1:" + std::to_string(port_)) return httpd::Response::Text(404, kNotFound);
  return std::nullopt;
}

httpd::Response PageServer::File(std::string_view name) const {
  auto body = PageFile(name);
  if (!body) return httpd::Response::Text(404, kNotFound);
  httpd::Response r;
  r.status = 200;
  r.headers = SecurityHeaders();
  r.headers.emplace_back("Content-Type", std::string(ContentType(name)));
  r.body = std::string(*body);
  return r;
}

void PageServer::Serve(std::unique_ptr<web::WebSocket> ws) {
  auto conn = std::make_shared<PageConn>(std::move(ws), settings_.conn);
  conn->SetReadLimit(settings_.message_limit);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    std::erase_if(conns_, [](const auto& w) { return w.expired(); });
    conns_.push_back(conn);
  }
  tasks_.Spawn([this, conn] {
    app_.Attach(conn);
    for (;;) {
      auto m = conn->Read();
      if (!m) break;
      if (m->text)
        app_.Command(m->data);
      else
        app_.FromPage(conn, m->data);
    }
    conn->Close();
    app_.Detach(conn);
  });
}

}  // namespace quillmere::viewer::app

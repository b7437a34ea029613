/*
 * Turns an address into a finished HTTP exchange or an open WebSocket. Do and Dial take the same
 * path: the URL is parsed, a TCP socket is connected straight or through a CONNECT proxy, and TLS
 * is laid over it when the scheme asks for it; then one request or one upgrade runs on top. Each
 * network step goes through Loop::Run, which takes a function that starts the work, one that
 * breaks it off, and a place for the error, while the caller waits for the outcome. Failures up to
 * the end of the TLS handshake are wrapped in NotSent, so a caller can tell them from failures of
 * a request that may have reached the server.
 */
#include "net/web/web.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/crypto.h>

#include "core/base/ascii.h"
#include "core/base/bytes.h"
#include "core/base/format.h"
#include "core/base/log.h"
#include "core/base/loop.h"
#include "net/web/internal/loop.h"
#include "net/web/platform.h"

namespace quillmere::web {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using namespace internal;

namespace {

// The shared loop's threads outlive main and may still free a TLS stream while the process exits; OpenSSL's own
// clean-up at exit would take its tables from under them. Asked before main, so before anything else uses OpenSSL,
// it leaves them to the system.
[[maybe_unused]] const bool kOpenSslKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool IsLoopbackHost(const std::string& host) {
  if (Lower(host) == "localhost") return true;
  error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// Expects an IPv6 address without brackets, as Url::host keeps it. The answer decides whether a
// name lookup, the dial race and SNI apply.
bool IsAddressLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// An answer's status line and headers.
Response FromHeader(const http::response_header<>& header) {
  Response r;
  r.status = static_cast<int>(header.result_int());
  r.reason = std::string(header.reason());
  // A repeated header stays as separate entries in the order received, so two Set-Cookie lines
  // give two pairs.
  for (const auto& f : header) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return r;
}

}  // namespace

std::string Url::HostHeader() const {
  // ParseUrl leaves a colon in the host only when it came in brackets, so a colon here means an
  // IPv6 address. Host "::1" with port "8080" gives "[::1]:8080"; "example.com" with TLS gives
  // "example.com" on port 443 but "example.com:80" on port 80.
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const bool standard = (tls && port == "443") || (!tls && port == "80");
  return standard ? h : h + ":" + port;
}

base::Result<Url> ParseUrl(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return base::Failf("%q is not an absolute URL", url);
  Url u;
  u.scheme = Lower(url.substr(0, sep));
  if (u.scheme == "https" || u.scheme == "wss") {
    u.tls = true;
  } else if (u.scheme != "http" && u.scheme != "ws") {
    return base::Failf("%q: the scheme %q is not http, https, ws or wss", url, u.scheme);
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t slash = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target.front() == '?') u.target = "/" + u.target;
  // Looks at the address part alone, so an "@" in the path or query is still accepted.
  if (auth.find('@') != std::string_view::npos) return base::Failf("%q: user information is not taken", url);
  std::string_view port;
  // Inside brackets the colons belong to the address, so the port is searched for only after the
  // closing one; without brackets the first colon starts the port.
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return base::Failf("%q: unclosed \"[\"", url);
    u.host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Failf("%q: bad address", url);
      port = after.substr(1);
    }
  } else {
    const size_t colon = auth.find(':');
    u.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  if (u.host.empty()) return base::Failf("%q has no host", url);
  // The order of the tests matters: at most five characters, all digits, and only then std::stoi,
  // which therefore neither throws nor overflows. "65535" passes and "65536" is refused. Connect
  // relies on this when it converts the port again.
  if (!port.empty() && (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
                        std::stoi(std::string(port)) > 65535)) {
    return base::Failf("%q: bad port", url);
  }
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  return u;
}

std::string Response::Header(std::string_view name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    // An absent header and one with an empty value look the same to the caller.
    if (Lower(k) == want) return v;
  }
  return {};
}

std::string Response::StatusLine() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

// An empty result means a direct connection. That is the answer for a loopback host, an unset
// variable, a match in NO_PROXY, and a proxy value that does not parse.
std::optional<Proxy> ProxyFor(const Url& url, const std::function<std::string(const char*)>& getenv) {
  if (IsLoopbackHost(url.host)) return std::nullopt;
  // The upper-case name wins; a variable set to nothing counts as unset and falls through to the
  // lower-case one.
  auto env = [&](const char* upper, const char* lower) {
    std::string v = getenv(upper);
    return v.empty() ? getenv(lower) : v;
  };
  const std::string value = url.tls ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (value.empty()) return std::nullopt;
  // NO_PROXY: "*", or names and domains ("example.com" and ".example.com"
  // both cover its subdomains), with an optional ":port".
  const std::string no_proxy = env("NO_PROXY", "no_proxy");
  const std::string host = Lower(url.host);
  size_t start = 0;
  // For "a,b" the passes start at 0 and 2, and the third start, 4, is past the size 3 and ends the
  // loop. An empty list takes one pass with an empty item, which is skipped.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string item = Lower(base::TrimAscii(std::string_view(no_proxy).substr(start, comma - start), " \t"));
    start = comma + 1;
    if (item.empty()) continue;
    if (item == "*") return std::nullopt;
    // Only an item with exactly one colon and no bracket is read as name and port, so a bare IPv6
    // address such as "fe80::1" is compared whole. "example.com:8443" applies to port 8443 and is
    // passed over for any other.
    if (const size_t colon = item.rfind(':'); colon != std::string::npos && item.find(']') == std::string::npos &&
                                              item.find(':') == colon) {
      if (item.substr(colon + 1) != url.port) continue;
      item = item.substr(0, colon);
    }
    if (!item.empty() && item.front() == '.') item.erase(0, 1);
    // The dot put before the item keeps the match on a label border: "example.com" covers
    // "api.example.com" but not "notexample.com".
    if (host == item || (host.size() > item.size() && host.ends_with("." + item))) return std::nullopt;
  }
  // A scheme is added when missing so that the cut below works for both forms. It is then dropped
  // and the address parsed as http, which gives a proxy without a port port 80.
  std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  Proxy p;
  const size_t sep = text.find("://");
  std::string rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  // The last "@" is the border, since a password may hold one itself: "u:p@x@proxy:3128" gives the
  // credentials "u:p@x" and the address "proxy:3128".
  if (const size_t at = rest.rfind('@'); at != std::string::npos) {
    p.authorization = "Basic " + base::Base64Encode(base::AsBytes(rest.substr(0, at)));
    rest = rest.substr(at + 1);
  }
  auto parsed = ParseUrl("http://" + rest);
  if (!parsed) return std::nullopt;
  p.host = parsed->host;
  p.port = parsed->port;
  return p;
}

// What the connections of one Client share: the options and the TLS context, both set up in the
// constructor and then used by each call.
struct Client::Impl {
  Options opt;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  // The outcome of loading the trusted roots. It is looked at in Handshake, so addresses without
  // TLS work even when the roots could not be loaded.
  base::Status tls_ready;

  base::Loop& On() const { return opt.loop ? *opt.loop : base::Loop::Shared(); }

  std::string Env(const char* name) const {
    if (opt.getenv) return opt.getenv(name);
    const char* v = std::getenv(name);
    // An unset variable becomes an empty string, because building a std::string from a null
    // pointer is undefined.
    return v ? v : "";
  }

  // A connected TCP socket to the URL's host, or through its proxy; failures
  // carry NotSentDetail.
  base::Result<tcp::socket> Connect(Loop& loop, const base::Context& ctx, const Url& url) {
    std::optional<Proxy> proxy;
    if (opt.proxy_from_env) proxy = ProxyFor(url, [&](const char* n) { return Env(n); });
    // From here host and port name the peer of the TCP connection, which is the proxy when there
    // is one. The URL's own host comes back in Tunnel and in the TLS checks.
    const std::string& host = proxy ? proxy->host : url.host;
    const std::string& port = proxy ? proxy->port : url.port;
    const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;

    std::vector<tcp::endpoint> addrs;
    if (opt.lookup && !IsAddressLiteral(host)) {
      for (const auto& a : opt.lookup(host)) {
        error_code bad;
        const auto addr = asio::ip::make_address(a, bad);
        // Entries of the lookup that are not addresses are passed over; the call fails only when
        // none is left. The port came through ParseUrl, so it fits in 16 bits.
        if (!bad) addrs.emplace_back(addr, static_cast<uint16_t>(std::stoi(port)));
      }
      if (addrs.empty()) return base::Fail(NotSent(base::Errorf("lookup %s: no such host", host)));
    } else {
      auto found = Resolve(loop, ctx, host, port);
      if (!found) return base::Fail(found.error());
      addrs = std::move(*found);
    }
    // A race needs a name with at least two addresses; a literal or a single address takes the
    // ordinary way even with fastest_dial set.
    auto sock = opt.fastest_dial && !IsAddressLiteral(host) && addrs.size() >= 2 ? Fastest(loop, ctx, host, addrs)
                                                                                  : Ordinary(loop, ctx, where, addrs);
    if (!sock) return base::Fail(NotSent(sock.error()));
    SetKeepAlive(sock->native_handle(), opt.keepalive);
    if (proxy) {
      // A failed tunnel still counts as not sent: the proxy has seen a CONNECT, but nothing of the
      // caller's request.
      if (auto st = Tunnel(loop, ctx, *sock, *proxy, url); !st) return base::Fail(NotSent(st.error()));
    }
    return std::move(*sock);
  }

  base::Result<std::vector<tcp::endpoint>> Resolve(Loop& loop, const base::Context& ctx, const std::string& host,
                                                   const std::string& port) {
    tcp::resolver resolver(loop.ex());
    tcp::resolver::results_type found;
    error_code ec;
    // The handlers write into locals of this function by reference, so they depend on Run not
    // returning while one of them can still run. The lookup has no limit of its own here, just the
    // context's.
    auto ended = loop.Run(
        ctx, kNoDeadline,
        [&](Loop::Done done) {
          resolver.async_resolve(host, port, [&, done](error_code e, tcp::resolver::results_type r) {
            found = std::move(r);
            done(e);
          });
        },
        [&] { resolver.cancel(); }, ec);
    if (ended != Loop::Ended::kDone || ec) return base::Fail(NotSent(Ended(ended, ctx, "lookup " + host, ec)));

    std::vector<tcp::endpoint> addrs;
    for (const auto& r : found) addrs.push_back(r.endpoint());
    return addrs;
  }

  // The addresses one after another, each within the connection time-out.
  base::Result<tcp::socket> Ordinary(Loop& loop, const base::Context& ctx, const std::string& where,
                                     const std::vector<tcp::endpoint>& addrs) {
    tcp::socket sock(loop.ex());
    error_code ec;
    // One Run covers the walk through all the addresses, so they share its single deadline.
    auto ended = loop.Run(
        ctx, Earliest(ctx, opt.connect_timeout),
        [&](Loop::Done done) { asio::async_connect(sock, addrs, [done](error_code e, const tcp::endpoint&) { done(e); }); },
        [&] {
          error_code ignored;
          // Closing the socket ends the whole walk: async_connect stops when it finds the socket
          // closed between two attempts, instead of going on to the next address.
          sock.close(ignored);
        },
        ec);
    if (ended != Loop::Ended::kDone || ec) return base::Fail(Ended(ended, ctx, "dial tcp " + where, ec));
    return sock;
  }

  // Every address at once; the first to connect wins, the others are closed.
  base::Result<tcp::socket> Fastest(Loop& loop, const base::Context& ctx, const std::string& host,
                                    const std::vector<tcp::endpoint>& addrs) {
    // Held by shared_ptr and captured by value in the handlers, because the losers' handlers can
    // still run after Fastest has returned. They change it without a lock, since they run on the
    // loop's own executor.
    struct Race {
      std::vector<std::unique_ptr<tcp::socket>> socks;
      std::vector<std::unique_ptr<asio::steady_timer>> timers;
      size_t left = 0;
      int winner = -1;
      error_code first_error;
      // Set just before done is called, and checked before each call, so done runs once however
      // many attempts end later.
      bool finished = false;
    };
    auto race = std::make_shared<Race>();
    const auto began = base::Clock::now();
    error_code ec;
    auto ended = loop.Run(
        ctx, kNoDeadline,
        [&, race](Loop::Done done) {
          race->left = addrs.size();
          // Needs at least one address: with none, no handler would exist to call done. Connect
          // comes here with two or more.
          for (size_t i = 0; i < addrs.size(); ++i) {
            race->socks.push_back(std::make_unique<tcp::socket>(loop.ex()));
            race->timers.push_back(std::make_unique<asio::steady_timer>(loop.ex(), opt.connect_timeout));
            // A cancelled timer arrives with an error and does nothing; one that ran out closes
            // its socket, which makes the connect below end with operation_aborted.
            race->timers[i]->async_wait([race, i](error_code e) {
              if (!e) {
                error_code ignored;
                race->socks[i]->close(ignored);
              }
            });
            race->socks[i]->async_connect(addrs[i], [race, i, done](error_code e) {
              race->timers[i]->cancel();
              --race->left;
              if (!e && race->winner < 0 && !race->finished) {
                race->winner = static_cast<int>(i);
                race->finished = true;
                for (size_t j = 0; j < race->socks.size(); ++j) {
                  error_code ignored;
                  if (j != i) race->socks[j]->close(ignored);
                }
                done({});
                return;
              }
              if (!e) {
                error_code ignored;
                race->socks[i]->close(ignored);  // a loser that connected
              } else if (!race->first_error) {
                // An aborted attempt seen here is normally one closed by its timer, so it is
                // reported as a time-out. Only the first failure is kept.
                race->first_error = e == asio::error::operation_aborted ? asio::error::timed_out : e;
              }
              // Failure is reported when the last attempt has ended: with three addresses left
              // goes 2, 1, 0, and done gets the error of whichever failed first.
              if (race->left == 0 && !race->finished) {
                race->finished = true;
                done(race->first_error);
              }
            });
          }
        },
        [race] {
          for (auto& s : race->socks) {
            error_code ignored;
            s->close(ignored);
          }
        },
        ec);
    if (ended != Loop::Ended::kDone || ec || race->winner < 0) {
      // Without an error code to show, the failure is reported as an unreachable host.
      return base::Fail(Ended(ended, ctx, "dial tcp " + host, ec ? ec : asio::error::host_unreachable));
    }
    const auto& win = addrs[static_cast<size_t>(race->winner)];
    const std::string addr = win.address().is_v6() ? "[" + win.address().to_string() + "]:" + std::to_string(win.port())
                                                  : win.address().to_string() + ":" + std::to_string(win.port());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - began).count();
    base::Logf("%s: %s entered at %s (%d ms, fastest of %d)", opt.log_word, host, addr, ms, addrs.size());
    // The losers' handlers still hold the race; they end on the loop.
    tcp::socket out(loop.ex());
    // The move is made on the loop because the losers' handlers may still be touching the same
    // race there.
    loop.Sync([&] { out = std::move(*race->socks[static_cast<size_t>(race->winner)]); });
    return out;
  }

  // HTTP CONNECT through the proxy to the URL's host and port.
  base::Status Tunnel(Loop& loop, const base::Context& ctx, tcp::socket& sock, const Proxy& proxy, const Url& url) {
    // CONNECT needs the port spelled out, so this gives "example.com:443" where HostHeader would
    // leave the port off.
    const std::string target = (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" + url.port;
    http::request<http::empty_body> req{http::verb::connect, target, 11};
    req.set(http::field::host, target);
    // The proxy's credentials go into this request alone; what is sent through the tunnel
    // afterwards does not carry them.
    if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // an answer to CONNECT has no body
    error_code ec;
    auto ended = loop.Run(
        ctx, Earliest(ctx, opt.connect_timeout),
        [&](Loop::Done done) {
          http::async_write(sock, req, [&, done](error_code e, size_t) {
            if (e) return done(e);
            http::async_read_header(sock, buf, parser, [done](error_code e2, size_t) { done(e2); });
          });
        },
        [&] {
          error_code ignored;
          sock.close(ignored);
        },
        ec);
    if (ended != Loop::Ended::kDone || ec) return base::Fail(Ended(ended, ctx, "proxy " + proxy.host, ec));
    // Any status but 200 is a refusal, other 2xx answers included.
    if (parser.get().result_int() != 200) {
      return base::Failf("proxy %s: %d %s", proxy.host, parser.get().result_int(), std::string(parser.get().reason()));
    }
    return base::Ok();
  }

  // The TLS handshake with SNI and the host-name check, within its time-out.
  template <class Stream>
  base::Status Handshake(Loop& loop, const base::Context& ctx, Stream& stream, const Url& url) {
    if (!tls_ready) return base::Fail(NotSent(tls_ready.error()));
    // SNI carries names and not addresses, so a literal host is left out of it.
    if (!IsAddressLiteral(url.host) && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
      return base::Fail(NotSent(base::Error("tls: cannot set the server name")));
    }
    stream.set_verify_mode(asio::ssl::verify_peer);
    // The certificate is checked against the URL's host, not the proxy's, so a tunnel does not
    // change whom the client expects to meet.
    stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
    error_code ec;
    auto ended = loop.Run(
        ctx, Earliest(ctx, opt.tls_timeout),
        [&](Loop::Done done) { stream.async_handshake(asio::ssl::stream_base::client, done); },
        [&] {
          error_code ignored;
          // Closing the TCP socket under the TLS stream makes the pending handshake end with an
          // error, which lets its handler finish.
          beast::get_lowest_layer(stream).close(ignored);
        },
        ec);
    if (ended != Loop::Ended::kDone || ec) return base::Fail(NotSent(Ended(ended, ctx, "tls " + url.host, ec)));
    return base::Ok();
  }
};

namespace {

// Takes the socket over: on success it is handed on as a WebSocket, and on failure it is destroyed
// on return. One body serves both plain and TLS streams.
template <class Next>
base::Result<std::unique_ptr<WebSocket>> Upgrade(std::unique_ptr<Socket<Next>> s, const base::Context& ctx,
                                                 const Url& url, const Headers& headers) {
  auto& ws = s->ws();
  // The headers are copied because the stream keeps the decorator beyond this call. set replaces a
  // field of the same name, so of two pairs with one name the last is sent.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  // Each message written goes out as a single frame instead of being split to the size of the
  // write buffer.
  ws.auto_fragment(false);
  websocket::response_type res;
  error_code ec;
  auto ended = s->loop().Run(
      ctx, kNoDeadline,
      [&](Loop::Done done) { ws.async_handshake(res, url.HostHeader(), url.target, done); },
      [&] {
        error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
      },
      ec);
  // Checked before the error code, because after a break-off that code merely reflects the closed
  // socket.
  if (ended != Loop::Ended::kDone) return base::Fail(Ended(ended, ctx, "websocket handshake", ec));
  if (ec) {
    // Beast checks the answer only after reading it whole: a failure of the
    // websocket category means an answer is there to read.
    if (ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category()) {
      Response r = FromHeader(res);
      r.body = res.body();
      base::Error e(base::Sprintf("websocket handshake: %s", r.StatusLine()));
      return base::Fail(e.WithDetail(std::make_shared<AnswerDetail>(std::move(r))));
    }
    // Not marked as unsent, since the upgrade request may already have gone out.
    return base::Fail(NetError("websocket handshake", ec));
  }
  return std::unique_ptr<WebSocket>(std::move(s));
}

}  // namespace

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  error_code ec;
  impl_->tls.set_verify_mode(asio::ssl::verify_peer);
  // A constructor has no result to return, so the failure is kept and given by the first TLS
  // handshake, and by each one after it.
  if (auto st = LoadSystemRoots(impl_->tls.native_handle()); !st) impl_->tls_ready = st;
  if (!impl_->opt.extra_roots_pem.empty()) {
    impl_->tls.add_certificate_authority(asio::buffer(impl_->opt.extra_roots_pem), ec);
    // Replaces an earlier failure of the system roots; extra roots that load well do not clear
    // one.
    if (ec) impl_->tls_ready = base::Fail(NetError("tls: the extra roots", ec));
  }
}

Client::~Client() = default;

base::Result<std::unique_ptr<WebSocket>> Client::Dial(const base::Context& ctx, std::string_view address,
                                                      const Headers& headers) {
  auto url = ParseUrl(address);
  if (!url) return base::Fail(NotSent(url.error()));
  if (url->scheme == "http" || url->scheme == "https") {
    return base::Fail(NotSent(base::Errorf("%q is not a WebSocket address", address)));
  }
  // On the heap, because the loop moves into the Socket and must live as long as the WebSocket
  // does, not just for this call.
  auto loop = std::make_unique<Loop>(impl_->On());
  auto sock = impl_->Connect(*loop, ctx, *url);
  if (!sock) return base::Fail(sock.error());
  if (!url->tls) {
    auto s = std::make_unique<Socket<tcp::socket>>(std::move(loop), std::move(*sock));
    return Upgrade(std::move(s), ctx, *url, headers);
  }
  // The stream is put in its final place inside the Socket first and the TLS handshake runs on it
  // there, so a stream with a live session never has to move.
  auto s = std::make_unique<Socket<beast::ssl_stream<tcp::socket>>>(std::move(loop), std::move(*sock), impl_->tls);
  if (auto st = impl_->Handshake(s->loop(), ctx, s->ws().next_layer(), *url); !st) return base::Fail(st.error());
  return Upgrade(std::move(s), ctx, *url, headers);
}

namespace {

template <class Stream>
base::Result<Response> Exchange(Loop& loop, const base::Context& ctx, Stream& stream, const Url& url,
                                std::string_view method, const Headers& headers, std::string_view body,
                                uint64_t body_limit, const Client::BodySink* sink) {
  http::request<http::string_body> req;
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(url.target);
  req.version(11);
  req.set(http::field::host, url.HostHeader());
  // The order decides who wins: the caller's headers come after Host and may replace it, but
  // before Connection, which stays "close" because the connection serves one request.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.set(http::field::connection, "close");
  req.body() = std::string(body);
  // Works out the length fields from the body, so it has to come after the body is set.
  req.prepare_payload();
  // The body is read piece by piece through one buffer: a caller's sink takes each piece and says when it has had
  // enough, so its body never waits in memory; otherwise the pieces are kept, up to the body limit.
  std::string kept;
  const Client::BodySink keep = [&](std::string_view piece) {
    kept.append(piece);
    return base::Ok();
  };
  const Client::BodySink& take = sink != nullptr ? *sink : keep;
  http::response_parser<http::buffer_body> parser;
  // A sink has no limit. (A limit of none would compare as less than any length.)
  parser.body_limit(sink != nullptr ? std::numeric_limits<std::uint64_t>::max() : body_limit);
  beast::flat_buffer buf;
  std::vector<char> piece(64 * 1024);
  base::Status taken;
  bool writing = false;
  error_code ec;
  // A std::function so that it can start itself again from its own handler. It runs until an
  // error, a refusing sink or the end of the body, and exactly one of these calls done.
  std::function<void(Loop::Done)> more = [&](Loop::Done done) {
    // The parser moves these two along as it fills the buffer, so both are set anew before each
    // read.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    http::async_read_some(stream, buf, parser, [&, done](error_code e, size_t) {
      // need_buffer says that the piece is full, not that the read failed; the next round offers
      // the space again.
      if (e == http::error::need_buffer) e = {};
      if (e) return done(e);
      // The parser leaves the unused space in size: with 65536 offered and 61440 left, 4096 bytes
      // arrived.
      const size_t got = piece.size() - parser.get().body().size;
      // Runs inside the read handler, so a slow sink holds up this connection's loop. The view is
      // good only for the call, as the next read overwrites the piece.
      if (got > 0) taken = take(std::string_view(piece.data(), got));
      // A refusing sink ends the run without an error code; its failure waits in taken and is
      // returned after the run.
      if (!taken || parser.is_done()) return done({});
      more(done);
    });
  };
  auto ended = loop.Run(
      ctx, kNoDeadline,
      [&](Loop::Done done) {
        // Set when the start function really runs. If the run ends before that, the failure still
        // counts as not sent.
        writing = true;
        http::async_write(stream, req, [&, done](error_code e, size_t) {
          if (e) return done(e);
          http::async_read_header(stream, buf, parser, [&, done](error_code e2, size_t) {
            if (e2) return done(e2);
            // An answer such as 204, or one with a length of 0, is complete with its header, and
            // there is no body to read.
            if (parser.is_done()) return done({});
            more(done);
          });
        });
      },
      [&] {
        error_code ignored;
        beast::get_lowest_layer(stream).close(ignored);
      },
      ec);
  if (ended != Loop::Ended::kDone || ec) {
    base::Error e = Ended(ended, ctx, base::Sprintf("%s %s", method, url.HostHeader()), ec);
    return base::Fail(writing ? e : NotSent(e));
  }
  // The sink had enough: the answer's status and headers stay with its failure.
  if (!taken) return base::Fail(taken.error().WithDetail(std::make_shared<AnswerDetail>(FromHeader(parser.get()))));
  Response r = FromHeader(parser.get());
  // Empty when a sink took the pieces.
  r.body = std::move(kept);
  return r;
}

}  // namespace

base::Result<Response> Client::Do(const base::Context& caller, std::string_view method, std::string_view address,
                                  const Headers& headers, std::string_view body) {
  return Do(caller, method, address, headers, body, BodySink());
}

base::Result<Response> Client::Do(const base::Context& caller, std::string_view method, std::string_view address,
                                  const Headers& headers, std::string_view body, const BodySink& body_sink) {
  // A null pointer tells Exchange to keep the body and apply the body limit; an empty BodySink, as
  // the shorter Do passes, ends up here too.
  const BodySink* sink = body_sink ? &body_sink : nullptr;
  auto url = ParseUrl(address);
  if (!url) return base::Fail(NotSent(url.error()));
  if (url->scheme == "ws" || url->scheme == "wss") {
    return base::Fail(NotSent(base::Errorf("%q is not an HTTP address", address)));
  }
  // One budget covers lookup, connection, TLS and the exchange: of a 30 second limit, a connection
  // that took 4 leaves 26. Each return below cancels this context, not the caller's.
  const base::Context ctx =
      impl_->opt.request_timeout > base::Duration(0) ? caller.WithTimeout(impl_->opt.request_timeout) : caller.Child();
  // Declared before the socket and the stream, so it is destroyed after them.
  Loop loop(impl_->On());
  auto sock = impl_->Connect(loop, ctx, *url);
  if (!sock) {
    ctx.Cancel();
    return base::Fail(sock.error());
  }
  // The connection is closed on the loop, whichever way the exchange ended.
  const auto closed = [&](auto& stream, base::Result<Response> out) {
    loop.Sync([&] {
      error_code ignored;
      beast::get_lowest_layer(stream).close(ignored);
    });
    ctx.Cancel();
    return out;
  };
  if (!url->tls)
    return closed(*sock, Exchange(loop, ctx, *sock, *url, method, headers, body, impl_->opt.body_limit, sink));
  beast::ssl_stream<tcp::socket> stream(std::move(*sock), impl_->tls);
  auto st = impl_->Handshake(loop, ctx, stream, *url);
  // A failed handshake goes through closed as well, because the TCP connection is already open by
  // then.
  return closed(stream, st ? Exchange(loop, ctx, stream, *url, method, headers, body, impl_->opt.body_limit, sink)
                           : base::Fail(st.error()));
}

}  // namespace quillmere::web

#include "net/httpd/server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/base/bytes.h"
#include "core/base/log.h"
#include "core/base/loop.h"
#include "core/crypto/hash.h"
#include "net/loopback/loopback.h"
#include "net/loopback/ours.h"
#include "net/web/stream_socket.h"
#include "net/wire/native_socket.h"

namespace quillmere::httpd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Opens a listener on 127.0.0.1:port; on failure the acceptor is left closed.
error_code Bind(tcp::acceptor& a, int port) {
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
  error_code ec = wire::Open(a, ep.protocol());
  if (!ec) ec = wire::PrepareListener(a);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
  }
  return ec;
}

// Whether something accepts connections on 127.0.0.1:port: a port held by
// a live listener won't come free by waiting.
bool Answers(int port) {
  asio::io_context io;
  tcp::socket probe(io);
  bool connected = false;
  probe.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)),
                      [&](const error_code& ec) { connected = !ec; });
  // A loopback connect is answered at once; a listener whose queue is full
  // drops it, and that bound keeps the wait short.
  io.run_for(std::chrono::milliseconds(500));
  return connected;
}

std::string ListenFailure(int port, const error_code& ec) {
  return base::Sprintf("listen tcp 127.0.0.1:%d: %s", port, ec.message());
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return {};
}

Response Response::Text(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::string(text) + "\n";
  return r;
}

struct Session;

struct Server::State : std::enable_shared_from_this<State> {
  State(base::Loop& l, std::vector<Route> r, Settings s)
      : loop(l), strand(l.NewStrand()), routes(std::move(r)), settings(std::move(s)), retry(strand) {}

  // Serves on a listening acceptor.
  void Start(tcp::acceptor acceptor);
  void Next();
  // Tries the port again after step, on the strand.
  void Retry(base::Duration step);

  base::Loop& loop;
  base::Loop::Strand strand;
  const std::vector<Route> routes;
  const Settings settings;
  // Strangers closed unanswered (ours), or every connection taken and
  // strangers answered by settings.stranger (plain).
  std::unique_ptr<loopback::Ours> ours;
  std::optional<tcp::acceptor> plain;
  asio::steady_timer retry;
  std::atomic<bool> listening{false};
  int port = 0;
  base::Lifetime life;
  std::mutex mu;
  bool closed = false;
  std::vector<std::weak_ptr<Session>> open;  // pruned as they go
  // The bytes the connections hold for the bodies they read, at most settings.bodies_limit.
  std::atomic<size_t> bodies{0};
};

// One connection, on its own strand: requests one after another. What has
// come is read, answered and written at once on the thread that saw it come;
// the loop is asked to wait only for bytes that have not come yet or an
// answer the socket can't take yet. Each step handed to the loop instead may
// wake another of its threads, and on a busy computer a woken thread can
// wait milliseconds for a processor.
struct Session : std::enable_shared_from_this<Session> {
  using Clock = std::chrono::steady_clock;

  Session(std::shared_ptr<Server::State> st, tcp::socket s, bool from_stranger)
      : state(std::move(st)), socket(std::move(s)), timer(socket.get_executor()), stranger(from_stranger) {}

  base::Loop::Strand strand() { return *socket.get_executor().target<base::Loop::Strand>(); }

  void Start() {
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return End();
    ReadHeader();
  }

  // Waits for the next request's first byte within the idle time-out.
  void Idle() {
    if (buf.size() > 0) return Pipelined();
    Arm(state->settings.idle_timeout);
    Await([self = shared_from_this()](const error_code& ec) {
      self->deadline = Clock::time_point::max();
      if (ec || self->timed_out) return self->End();
      self->ReadHeader();
    });
  }

  // Leaves the loop to read what comes next into buf (a read, not a wait for
  // readiness: where the loop completes reads itself, as on Windows, a wait
  // would cost a thread of its own), then calls next.
  template <class Next>
  void Await(Next next) {
    socket.async_read_some(buf.prepare(64 * 1024), [self = shared_from_this(), next = std::move(next)](
                                                       const error_code& ec, size_t n) mutable {
      self->buf.commit(n);
      next(ec);
    });
  }

  // Serves the requests already read (pipelined) from a loop. The answer
  // to one, written at once, asks for the next from deep inside its own
  // call chain; serving that from there would add a frame per request, and
  // a client that sends thousands in one write would overflow the stack.
  void Pipelined() {
    if (serving) {
      more = true;
      return;
    }
    serving = true;
    do {
      more = false;
      ReadHeader();
    } while (more && !ended);
    serving = false;
  }

  void ReadHeader() {
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(std::min<size_t>(state->settings.header_limit, UINT32_MAX)));
    parser->body_limit(state->settings.body_limit);
    timed_out = false;
    MoreHeader(false);
  }

  // The header's time-out runs from its first wait: at a connection's
  // start, or just after a request's first bytes.
  void MoreHeader(bool armed) {
    error_code ec;
    http::read_header(socket, buf, *parser, ec);
    if (ec == asio::error::would_block) {
      if (!armed) Arm(state->settings.header_timeout);
      Await([self = shared_from_this()](const error_code& e) {
        // The end of the stream is the parser's to judge: a request cut short is no plain close.
        if ((!e || e == asio::error::eof) && !self->timed_out) return self->MoreHeader(true);
        self->deadline = Clock::time_point::max();
        self->Header(e ? e : asio::error::operation_aborted);
      });
      return;
    }
    deadline = Clock::time_point::max();
    Header(ec);
  }

  // One timer serves every time-out. A request that is done moves its
  // deadline away rather than cancelling the timer (a cancelled wait is one
  // more handler for the loop): the timer, when it fires, waits on for a
  // later deadline, or cancels what is waiting on the socket once it passed.
  void Arm(base::Duration within) {
    timed_out = false;
    deadline = within > base::Duration::zero() ? Clock::now() + within : Clock::time_point::max();
    if (deadline == Clock::time_point::max() || (timer_waits && timer.expiry() <= deadline)) return;
    WaitTimer();
  }
  void WaitTimer() {
    timer.expires_at(deadline);
    timer_waits = true;
    timer.async_wait([self = shared_from_this(), seq = ++timer_seq](const error_code& ec) {
      if (seq != self->timer_seq) return;  // a wait for an earlier deadline took its place
      self->timer_waits = false;
      if (ec || self->ended || self->deadline == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline) return self->WaitTimer();
      self->timed_out = true;
      error_code ignored;
      self->socket.cancel(ignored);
    });
  }

  void Header(const error_code& ec) {
    if (timed_out) return Refuse(408, "Request Timeout: the request's header did not come in time");
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted)
      return End();
    if (ec == http::error::header_limit) return Refuse(431, "Request Header Fields Too Large");
    if (ec == http::error::body_limit) return Refuse(413, "Payload Too Large");
    if (ec) return Refuse(400, "Bad Request: " + ec.message());
    const auto& req = parser->get();
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    const Route* route = nullptr;
    std::string allowed;
    for (const Route& r : state->routes) {
      // A path may carry a secret (the viewer page's): compared in the same
      // time whatever its bytes, so answers tell nothing of how much matched.
      if (!crypto::ConstantTimeEqual(base::AsBytes(r.path), base::AsBytes(path))) continue;
      if (r.method.empty() || r.method == std::string(req.method_string())) {
        route = &r;
        break;
      }
      allowed += (allowed.empty() ? "" : ", ") + r.method;
    }
    if (route == nullptr && allowed.empty()) return Refuse(404, "404 page not found");
    if (route == nullptr) {
      Response r = Response::Text(405, "Method Not Allowed");
      r.headers.emplace_back("Allow", allowed);
      return Write(std::move(r), false);
    }
    Request request;
    request.method = std::string(req.method_string());
    request.target = target;
    request.path = path;
    for (const auto& f : req) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (stranger) {
      // Another user's process never reaches a route, whatever it asks.
      Response refusal = Response::Text(404, "404 page not found");
      state->life.Guard([&] { refusal = state->settings.stranger(request); })();
      return Write(std::move(refusal), false);
    }
    if (route->socket && websocket::is_upgrade(req)) return Upgrade(*route, std::move(request));
    if (!route->http) return Refuse(400, "Bad Request: this address takes only WebSocket upgrades");
    // The parser makes room for an announced body as soon as it reads on.
    if (const auto length = parser->content_length(); length && !Hold(*length)) return Busy();
    MoreBody(*route, std::move(request), false);
  }

  // The body's time-out runs from its first wait, just after the header.
  void MoreBody(const Route& route, Request request, bool armed) {
    error_code ec;
    http::read(socket, buf, *parser, ec);
    // A chunked body is counted once read: what one read takes is all it can pass the limit by.
    if ((!ec || ec == asio::error::would_block) && parser->chunked() && !Hold(parser->get().body().capacity())) {
      return Busy();
    }
    if (ec == asio::error::would_block) {
      if (!armed) Arm(state->settings.body_timeout);
      Await([self = shared_from_this(), &route, request = std::move(request)](const error_code& e) mutable {
        if (self->timed_out) return self->Refuse(408, "Request Timeout: the request's body did not come in time");
        if (e && e != asio::error::eof) return self->End();
        self->MoreBody(route, std::move(request), true);
      });
      return;
    }
    deadline = Clock::time_point::max();
    if (ec == http::error::body_limit) return Refuse(413, "Payload Too Large");
    if (ec) return End();
    request.body = std::move(parser->get().body());
    // What the handler holds is its own: the room is for bodies on their way.
    LetGo();
    Answer(route, std::move(request));
  }

  // Counts want bytes (in all, for this request's body) against the
  // server's limit; false, holding what it held, when they would pass it.
  bool Hold(size_t want) {
    if (want <= held) return true;
    const size_t more = want - held;
    size_t now = state->bodies.load();
    do {
      if (now + more > state->settings.bodies_limit) return false;
    } while (!state->bodies.compare_exchange_weak(now, now + more));
    held = want;
    return true;
  }
  void LetGo() { state->bodies -= std::exchange(held, 0); }
  void Busy() { Refuse(503, "Service Unavailable: too many requests' bodies are on their way; try again shortly"); }

  void Answer(const Route& route, Request request) {
    const bool keep = parser->get().keep_alive();
    // The connection waits for its answer as long as the reply is kept.
    // Only the first answer counts (a flag, not std::call_once: that wakes
    // its waiters through the kernel every time, even when there are none).
    Reply reply = [self = shared_from_this(), keep, once = std::make_shared<std::atomic<bool>>(false)](Response r) {
      if (once->exchange(true)) return;
      // Written at once when answered on the strand, posted there from any other thread.
      asio::dispatch(self->strand(), [self, r = std::move(r), keep]() mutable { self->Write(std::move(r), keep); });
    };
    state->life.Guard([&] { route.http(request, std::move(reply)); })();
  }

  void Upgrade(const Route& route, Request request) {
    if (route.check) {
      std::optional<Response> refusal;
      state->life.Guard([&] { refusal = route.check(request); })();
      if (refusal) return Write(std::move(*refusal), false);
    }
    // The socket leaves this connection: it is the route's from now on.
    ended = true;
    error_code blocking;
    socket.non_blocking(false, blocking);
    auto ws = std::make_unique<web::StreamSocket<tcp::socket>>(std::make_unique<web::ConnectionLoop>(strand()),
                                                                std::move(socket));
    auto& raw = ws->ws();
    if (state->settings.upgrade_headers) {
      Headers headers;
      state->life.Guard([&] { headers = state->settings.upgrade_headers(request); })();
      raw.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::response_type& res) {
        for (const auto& [k, v] : headers) res.set(k, v);
      }));
    }
    raw.async_accept(parser->get(), [self = shared_from_this(), &route, request = std::move(request),
                                     ws = std::move(ws)](const error_code& ec) mutable {
      if (!ec) {
        std::unique_ptr<web::WebSocket> taken = std::move(ws);
        self->state->life.Guard([&] { route.socket(request, std::move(taken)); })();
      }
    });
  }

  void Refuse(int status, std::string_view text) { Write(Response::Text(status, text), false); }

  // An answer and where its writing has got to.
  struct Out {
    explicit Out(Response r, bool keep) : res(static_cast<http::status>(r.status), 11) {
      for (const auto& [k, v] : r.headers) res.set(k, v);
      res.body() = std::move(r.body);
      res.keep_alive(keep);
      res.prepare_payload();
    }
    http::response<http::string_body> res;
    http::response_serializer<http::string_body> sr{res};
  };

  void Write(Response r, bool keep) {
    if (ended) return;
    auto out = std::make_shared<Out>(std::move(r), keep);
    error_code ec;
    http::write(socket, out->sr, ec);
    if (ec == asio::error::would_block) {
      // What the socket could not take yet goes as it drains.
      http::async_write(socket, out->sr, [self = shared_from_this(), out, keep](const error_code& e, size_t) {
        self->Wrote(e, keep);
      });
      return;
    }
    Wrote(ec, keep);
  }

  void Wrote(const error_code& ec, bool keep) {
    if (ec || !keep) return End();
    Idle();
  }

  void End() {
    LetGo();
    if (ended) return;
    ended = true;
    timer.cancel();
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  std::shared_ptr<Server::State> state;
  tcp::socket socket;
  asio::steady_timer timer;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::string_body>> parser;
  Clock::time_point deadline = Clock::time_point::max();
  size_t held = 0;  // of the server's bodies, for the body being read
  bool timer_waits = false;
  uint64_t timer_seq = 0;
  bool timed_out = false;
  bool ended = false;
  bool serving = false;  // inside Pipelined's loop
  bool more = false;     // a next request is waiting for that loop
  const bool stranger;
};

void Server::State::Start(tcp::acceptor acceptor) {
  error_code ec;
  port = acceptor.local_endpoint(ec).port();
  if (settings.stranger) {
    plain.emplace(std::move(acceptor));
  } else {
    ours = loopback::OnlyOurs(std::move(acceptor));
  }
  // Told first, so that whoever sees Listening() also sees what it was told.
  if (settings.listening) life.Guard(settings.listening)();
  listening = true;
  asio::post(strand, [self = shared_from_this()] { self->Next(); });
}

void Server::State::Retry(base::Duration step) {
  retry.expires_after(step);
  retry.async_wait(life.Guard([self = shared_from_this(), step](error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(self->mu);
      if (self->closed) return;
    }
    tcp::acceptor acceptor(self->strand);
    if (error_code e = Bind(acceptor, self->port); e) {
      if (e != asio::error::address_in_use) {
        base::Logf("%s: %s", self->settings.name.empty() ? "httpd" : self->settings.name, ListenFailure(self->port, e));
        return;
      }
      return self->Retry(std::min(step * 2, self->settings.listen_retry_most));
    }
    self->Start(std::move(acceptor));
  }));
}

void Server::State::Next() {
  // Each connection runs on a strand of its own.
  const base::Loop::Strand on = loop.NewStrand();
  auto take = [self = shared_from_this()](error_code ec, tcp::socket socket, bool stranger) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    if (!ec) {
      auto s = std::make_shared<Session>(self, std::move(socket), stranger);
      {
        std::lock_guard lock(self->mu);
        if (self->closed) return;
        std::erase_if(self->open, [](const auto& w) { return w.expired(); });
        self->open.push_back(s);
      }
      // The next accept is waited for first; then the connection starts on
      // this thread, its strand being new and free, and its request, most
      // often here already, is answered without waking another.
      self->Next();
      asio::dispatch(s->strand(), [s] { s->Start(); });
      return;
    }
    base::Logf("httpd: port %d: %s", self->port, ec.message());
    self->Next();
  };
  if (ours) {
    ours->AsyncAccept(life.Guard([take](error_code ec, tcp::socket socket) { take(ec, std::move(socket), false); }),
                      on);
    return;
  }
  plain->async_accept(asio::any_io_executor(on), life.Guard([self = shared_from_this(), take](error_code ec, tcp::socket socket) {
    bool stranger = true;
    if (!ec) {
      error_code e;
      const tcp::endpoint peer = socket.remote_endpoint(e);
      stranger = e || !loopback::ClientIsOurs(peer.port(), self->port);
    }
    take(ec, std::move(socket), stranger);
  }));
}

base::Result<std::unique_ptr<Server>> Server::Listen(int port, std::vector<Route> routes, Settings settings) {
  base::Loop& loop = settings.loop ? *settings.loop : base::Loop::Shared();
  auto state = std::make_shared<State>(loop, std::move(routes), std::move(settings));
  const Settings& set = state->settings;
  tcp::acceptor acceptor(state->strand);
  error_code ec = Bind(acceptor, port);
  base::Duration step = set.listen_retry;
  const auto deadline = std::chrono::steady_clock::now() + set.listen_wait;
  // A port asked for by number may still be held for a moment by the
  // process before this one; a free port (0) is never busy.
  const bool again = port != 0 && step > base::Duration::zero();
  while (again && ec == asio::error::address_in_use && std::chrono::steady_clock::now() < deadline &&
         !Answers(port)) {
    std::this_thread::sleep_for(std::min<base::Duration>(step, deadline - std::chrono::steady_clock::now()));
    step = std::min(step * 2, set.listen_retry_most);
    ec = Bind(acceptor, port);
  }
  if (ec == asio::error::address_in_use && again && set.listen_in_background) {
    base::Logf("%s: %s; trying again", set.name.empty() ? "httpd" : set.name, ListenFailure(port, ec));
    state->port = port;
    asio::post(state->strand, [state, step] { state->Retry(step); });
    return std::unique_ptr<Server>(new Server(state));
  }
  if (ec) return base::Fail(base::Error(ListenFailure(port, ec)));
  state->Start(std::move(acceptor));
  return std::unique_ptr<Server>(new Server(state));
}

Server::~Server() { Close(); }

int Server::port() const { return state_->port; }

bool Server::Listening() const { return state_->listening; }

void Server::Close() {
  state_->life.End();
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    for (auto& w : state_->open) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
  }
  asio::post(state_->strand, [state = state_] {
    state->retry.cancel();
    if (state->ours) state->ours->Close();
    if (state->plain) {
      error_code ignored;
      state->plain->close(ignored);
    }
  });
  for (auto& s : open) asio::post(s->strand(), [s] { s->End(); });
}

}  // namespace quillmere::httpd

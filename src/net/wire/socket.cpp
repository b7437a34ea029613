/*
 * Offers blocking TCP calls on top of asynchronous socket work. Read, Write, Accept, the option
 * setters and dialling first check that they aren't on a thread of the socket's own loop, then
 * post to a strand and wait on a shared Waited that a handler there fills in. The handles own
 * their cores through shared pointers, and a posted handler holds one too, so a handle may be
 * destroyed while its close is still queued. A core's closed flag is set before the strand hears
 * of it, which is why it is looked at before the wait and again on the strand.
 */
#include "net/wire/socket.h"

#include <charconv>
#include <climits>
#include <stop_token>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/wire/can_listen.h"
#include "net/wire/native_socket.h"
#include "net/wire/tcp_core.h"

namespace quillmere::wire {

// The category decides how the number is read: system errors go through OsError, generic ones are
// errno values, and the others, such as Asio's own, keep just their text. For those, op "read"
// with path "x" gives "read x: " and the message, and with both empty the message stands alone.
base::Error SystemError(const boost::system::error_code& ec, std::string_view op, std::string_view path) {
  if (ec.category() == boost::system::system_category()) return OsError(ec.value(), op, path);
  if (ec.category() == boost::system::generic_category()) return base::Error::FromErrno(ec.value(), op, path);
  std::string text(op);
  if (!path.empty()) text.append(text.empty() ? "" : " ").append(path);
  return base::Error(text.empty() ? ec.message() : text + ": " + ec.message());
}

namespace socket_internal {

namespace asio = boost::asio;
using asio::ip::tcp;

// Splits at the last colon: "[a:b]:80" gives host "a:b" and port 80, and ":80" gives an empty
// host. "a:b:80" is refused, because the host part "a:b" still holds a colon and nothing shows
// where the port begins.
base::Result<HostPort> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Failf("address %s: missing port", address);
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return base::Failf("address %s: bad brackets", address);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Failf("address %s: too many colons", address);
  }
  int number = -1;
  // from_chars stops at the first character it can't use, so the comparison of end is what refuses
  // "80x". A minus sign does parse, hence the lower bound. Port 0 is accepted.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 0 ||
      number > 65535) {
    return base::Failf("address %s: bad port", address);
  }
  return HostPort{std::string(host), number};
}

// The reverse of SplitHostPort: a colon in the host is what calls for brackets, so "a:b" and 80
// give "[a:b]:80", which splits back into the same two values.
std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  std::string host;
  // A dual-stack socket reports an IPv4 peer as a mapped IPv6 address. Unmapping it gives the text
  // an IPv4 socket would give for the same peer.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    host = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  } else if (a.is_v6()) {
    host = asio::ip::address_v6(a.to_v6().to_bytes()).to_string();  // without a scope
  } else {
    host = a.to_string();
  }
  return JoinHostPort(host, ep.port());
}

// A listening socket on a strand of its loop.
class ListenerCore : public std::enable_shared_from_this<ListenerCore> {
 public:
  ListenerCore(base::Loop& loop, tcp::acceptor acceptor)
      : loop_(loop), strand_(loop.NewStrand()), acceptor_(std::move(acceptor)) {
    boost::system::error_code ec;
    // Read once while the acceptor is open, so local() and port() need no strand and still answer
    // after Close. When port 0 was asked for, this is the port the system chose.
    const tcp::endpoint ep = acceptor_.local_endpoint(ec);
    port_ = ep.port();
    local_ = EndpointText(ep);
  }

  base::Loop& loop() const { return loop_; }
  bool closed() const { return closed_.load(); }
  const std::string& local() const { return local_; }
  int port() const { return port_; }

  // Any thread.
  void Close() {
    // The exchange lets one caller through to post the close; later ones return here. The flag is
    // already up when the acceptor closes, so the accept this aborts is reported as ErrClosed and
    // not as a system error.
    if (closed_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ig;
      self->acceptor_.close(ig);
    });
  }

  // Handed over on the strand.
  void Accept(std::function<void(base::Result<std::unique_ptr<TcpConn>>)> done) {
    asio::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
      // A Close may have come between the caller's own check and this turn on the strand.
      if (self->closed_) return done(base::Fail(base::ErrClosed()));
      AsyncAccept(self->acceptor_, self->strand_,
                  [self, done = std::move(done)](boost::system::error_code ec, tcp::socket s) {
                    // Checked before ec, since closing the acceptor ends the accept with an error
                    // of its own. If a connection did arrive just before the close, s closes it on
                    // going out of scope.
                    if (self->closed_) return done(base::Fail(base::ErrClosed()));
                    if (ec) return done(base::Fail(SystemError(ec, "accept")));
                    done(std::make_unique<TcpConn>(std::make_shared<TcpCore>(self->loop_, std::move(s))));
                  });
    });
  }

 private:
  base::Loop& loop_;
  base::Loop::Strand strand_;
  tcp::acceptor acceptor_;
  // Atomic because closed() and Close run on any thread, while the acceptor is used on the strand
  // once the constructor is done.
  std::atomic<bool> closed_{false};
  std::string local_;
  int port_ = 0;
};

namespace {

base::Loop& Or(base::Loop* loop) { return loop ? *loop : base::Loop::Shared(); }

// Opens, prepares, binds and listens; the failure as the system gave it.
boost::system::error_code Bind(tcp::acceptor& a, const tcp::endpoint& ep, bool dual_stack) {
  boost::system::error_code ec = Open(a, ep.protocol());
  // Has to come between opening and binding: the system settles which families the socket serves
  // when it is bound.
  if (!ec && dual_stack) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) ec = PrepareListener(a);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Closed so that the same acceptor can go through Bind again, as the fallback from IPv6 to
    // IPv4 does. The close reports into ig, leaving the first failure in ec.
    boost::system::error_code ig;
    a.close(ig);
  }
  return ec;
}

base::Result<std::vector<tcp::endpoint>> Resolve(base::Loop& loop, const HostPort& hp, bool passive) {
  tcp::resolver resolver(loop.io());
  boost::system::error_code ec;
  // The port goes in as digits, so no service name is looked up, and passive asks for addresses to
  // bind rather than to connect to. The results keep the resolver's order: dialling tries them in
  // turn and ListenTcp takes the first.
  auto results = resolver.resolve(hp.host, std::to_string(hp.port),
                                  passive ? tcp::resolver::passive : tcp::resolver::flags(), ec);
  if (ec) return base::Fail(LookupError(ec, hp.host));
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  return out;
}

// One connection attempt on a strand, ended by its deadline or a Cancel.
struct Attempt : std::enable_shared_from_this<Attempt> {
  Attempt(base::Loop& loop, std::string_view address)
      : loop(loop), address(address), strand(loop.NewStrand()), socket(loop.io()), timer(loop.io()) {}

  void Start(const tcp::endpoint& ep, base::Clock::time_point deadline) {
    asio::post(strand, [self = shared_from_this(), ep, deadline] {
      // Nothing has been armed yet on this path, so Finish runs here and no other handler follows.
      if (auto ec = Open(self->socket, ep.protocol())) return self->Finish(ec);
      self->timer.expires_at(deadline);
      self->timer.async_wait(asio::bind_executor(self->strand, [self](boost::system::error_code ec) {
        // An error means the timer was cancelled. finished covers a timer that had already fired
        // and was queued behind Finish, when the socket may belong to a TcpCore.
        if (ec || self->finished) return;
        // Marked before the close, because the close ends the connect with an abort error and
        // Finish needs the flag to tell why.
        self->timed_out = true;
        boost::system::error_code ig;
        self->socket.close(ig);
      }));
      self->socket.async_connect(ep, asio::bind_executor(self->strand, [self](boost::system::error_code ec) {
        self->Finish(ec);
      }));
    });
  }

  // Any thread: closes the socket, ending the connect; later than the
  // outcome it does nothing.
  void Cancel() {
    // DialTcp calls Start first, and the strand keeps that order, so this finds the connect begun
    // or already finished.
    asio::post(strand, [self = shared_from_this()] {
      if (self->finished) return;
      self->canceled = true;
      boost::system::error_code ig;
      self->socket.close(ig);
    });
  }

  // Runs once per attempt, from the failed open or from the connect handler. The flags go before
  // ec, so a connect that succeeded just as the socket was closed still counts as cancelled or
  // timed out, and a cancel wins when both flags are set.
  void Finish(boost::system::error_code ec) {
    finished = true;
    timer.cancel();
    if (canceled) return result.Set(base::Fail(base::ErrCanceled()));
    if (timed_out) return result.Set(base::Fail(base::ErrTimeout()));
    if (ec) return result.Set(base::Fail(SystemError(ec, "dial tcp", address)));
    result.Set(std::make_shared<TcpCore>(loop, std::move(socket)));
  }

  base::Loop& loop;
  std::string address;
  base::Loop::Strand strand;
  tcp::socket socket;
  asio::steady_timer timer;
  bool finished = false, timed_out = false, canceled = false;
  Waited<base::Result<std::shared_ptr<TcpCore>>> result;
};

}  // namespace

}  // namespace socket_internal

using socket_internal::CheckBlocking;
using socket_internal::TcpCore;
using socket_internal::Waited;

// ---- TcpConn

TcpConn::TcpConn(std::shared_ptr<TcpCore> core) : core_(std::move(core)) {}

// Asks for the close without waiting for it; the posted handler keeps the core alive until it has
// run.
TcpConn::~TcpConn() { core_->Close(); }

base::Loop& TcpConn::loop() const { return core_->loop(); }

base::Result<size_t> TcpConn::Read(std::span<uint8_t> out) {
  if (auto st = CheckBlocking(core_->loop()); !st) return base::Fail(st.error());
  if (core_->closed()) return base::Fail(base::ErrClosed());
  // Zero bytes is the answer to an empty span and not a sign of the end of the stream, which
  // arrives as an error.
  if (out.empty()) return size_t(0);
  // Shared with the handler, which may still be inside Set when this task wakes and returns.
  auto got = std::make_shared<Waited<base::Result<size_t>>>();
  core_->Post([core = core_, out, got] {
    core->WaitData(true, [core, out, got](base::Status st) {
      if (!st) return got->Set(base::Fail(st.error()));
      // Hands over what is buffered without filling out: with 10 bytes there and room for 100,
      // Read returns 10. The copy is made before Set, while the caller still waits and its span is
      // valid.
      got->Set(core->Take(out));
    });
  });
  return got->Get();
}

base::Status TcpConn::Write(std::initializer_list<std::span<const uint8_t>> parts) {
  if (auto st = CheckBlocking(core_->loop()); !st) return st;
  if (core_->closed()) return base::Fail(base::ErrClosed());
  auto done = std::make_shared<Waited<base::Status>>();
  TcpCore::Write w;
  // Copies the list of spans and not the bytes. Those stay with the caller, who is held in Get
  // until the write has ended.
  w.parts.assign(parts.begin(), parts.end());
  w.done = [done](base::Status st) { done->Set(std::move(st)); };
  core_->Send(std::move(w));
  return done->Get();
}

base::Status TcpConn::Close() {
  core_->Close();
  return base::Ok();
}

base::Status TcpConn::SetReadDeadline(base::Clock::time_point t) {
  if (core_->closed()) return base::Fail(base::ErrClosed());
  // Posted without waiting, which is why it may be called on the loop's own threads. A Read made
  // afterwards by the same task is posted later and finds the new deadline.
  core_->Post([core = core_, t] { core->SetReadDeadline(t); });
  return base::Ok();
}

base::Status TcpConn::SetWriteDeadline(base::Clock::time_point t) {
  if (core_->closed()) return base::Fail(base::ErrClosed());
  core_->Post([core = core_, t] { core->SetWriteDeadline(t); });
  return base::Ok();
}

namespace {

// An option set on the strand, waited for.
template <class F>
base::Status OnStrand(const std::shared_ptr<TcpCore>& core, const char* what, F set) {
  if (auto st = CheckBlocking(core->loop()); !st) return st;
  if (core->closed()) return base::Fail(base::ErrClosed());
  auto done = std::make_shared<Waited<boost::system::error_code>>();
  core->Post([core, done, set] { done->Set(set(*core)); });
  if (auto ec = done->Get()) {
    // A close that got in first makes the option fail on a closed socket; the caller is told of
    // the close instead of that system error.
    if (core->closed()) return base::Fail(base::ErrClosed());
    return base::Fail(SystemError(ec, std::string("set ") + what));
  }
  return base::Ok();
}

}  // namespace

base::Status TcpConn::SetNoDelay(bool on) {
  return OnStrand(core_, "no-delay", [on](TcpCore& c) { return c.SetNoDelay(on); });
}

base::Status TcpConn::SetSendBuffer(int bytes) {
  return OnStrand(core_, "send buffer", [bytes](TcpCore& c) { return c.SetSendBuffer(bytes); });
}

std::string TcpConn::RemoteAddr() const { return core_->remote(); }
std::string TcpConn::LocalAddr() const { return core_->local(); }

// ---- TcpListener

TcpListener::TcpListener(std::shared_ptr<socket_internal::ListenerCore> core) : core_(std::move(core)) {}

TcpListener::~TcpListener() { core_->Close(); }

base::Result<std::unique_ptr<TcpConn>> TcpListener::Accept() {
  if (auto st = CheckBlocking(core_->loop()); !st) return base::Fail(st.error());
  if (core_->closed()) return base::Fail(base::ErrClosed());
  auto got = std::make_shared<Waited<base::Result<std::unique_ptr<TcpConn>>>>();
  core_->Accept([got](base::Result<std::unique_ptr<TcpConn>> r) { got->Set(std::move(r)); });
  return got->Get();
}

base::Status TcpListener::Close() {
  core_->Close();
  return base::Ok();
}

std::string TcpListener::LocalAddr() const { return core_->local(); }
int TcpListener::Port() const { return core_->port(); }

// ---- Listening and dialling

base::Result<std::unique_ptr<TcpListener>> ListenTcp(std::string_view address, base::Loop* loop_or_null) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  base::Loop& loop = socket_internal::Or(loop_or_null);
  auto hp = socket_internal::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  tcp::acceptor acceptor(loop.io());
  // Moves the acceptor away, so it can be called once; both places that use it return straight
  // after.
  auto listening = [&] {
    return std::make_unique<TcpListener>(
        std::make_shared<socket_internal::ListenerCore>(loop, std::move(acceptor)));
  };
  if (hp->host.empty()) {
    // Every interface: one dual-stack socket when the system has IPv6.
    const tcp::endpoint any(asio::ip::address_v6::any(), uint16_t(hp->port));
    auto ec = socket_internal::Bind(acceptor, any, true);
    if (!ec) return listening();
    // These two errors mean IPv6 isn't to be had here, and IPv4 is tried next. Another failure,
    // such as a port in use, is returned at once, since falling back would hide it.
    if (ec != asio::error::address_family_not_supported && ec != boost::system::errc::address_not_available) {
      return base::Fail(SystemError(ec, "listen tcp", address));
    }
    hp->host = "0.0.0.0";
  }
  auto eps = socket_internal::Resolve(loop, *hp, true);
  if (!eps) return base::Fail(eps.error());
  if (eps->empty()) return base::Failf("listen tcp %s: no address", address);
  // A name with several addresses is bound to the first one alone.
  if (auto ec = socket_internal::Bind(acceptor, eps->front(), false)) {
    return base::Fail(SystemError(ec, "listen tcp", address));
  }
  return listening();
}

// Tries the address by really binding and listening, then lets it go, so the answer holds for that
// moment and reserves nothing. A host has to be a literal IP address here, because make_address
// looks up no names.
base::Status CanListenTcp(std::string_view address) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  auto hp = socket_internal::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  asio::io_context io;  // never run: binding needs no loop
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  if (hp->host.empty()) {
    ec = socket_internal::Bind(acceptor, tcp::endpoint(asio::ip::address_v6::any(), uint16_t(hp->port)), true);
    if (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available) {
      ec = socket_internal::Bind(acceptor, tcp::endpoint(asio::ip::address_v4::any(), uint16_t(hp->port)), false);
    }
  } else {
    const auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) ec = socket_internal::Bind(acceptor, tcp::endpoint(ip, uint16_t(hp->port)), false);
  }
  if (ec) return base::Fail(SystemError(ec, "listen tcp", address));
  // Whatever the close puts into ec is dropped: the bind has already answered the question.
  acceptor.close(ec);
  return base::Ok();
}

base::Result<std::unique_ptr<TcpConn>> DialTcp(const base::Context& ctx, std::string_view address,
                                               base::Duration timeout, base::Loop* loop_or_null) {
  base::Loop& loop = socket_internal::Or(loop_or_null);
  if (auto st = CheckBlocking(loop); !st) return base::Fail(st.error());
  const std::stop_token stop = ctx.token();
  if (stop.stop_requested()) return base::Fail(base::ErrCanceled());
  auto hp = socket_internal::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  auto eps = socket_internal::Resolve(loop, *hp, false);
  if (!eps) return base::Fail(eps.error());
  const auto now = base::Clock::now();
  // The time left before the clock's largest value. Adding a longer timeout to now would overflow,
  // so such a timeout becomes that largest value, while 5 seconds simply gives now plus 5 seconds.
  const auto room = std::chrono::duration_cast<base::Duration>(base::Clock::time_point::max() - now);
  auto deadline = timeout < room ? now + std::chrono::duration_cast<base::Clock::duration>(timeout)
                                 : base::Clock::time_point::max();
  // The sooner one wins: a 30 second timeout under a context that ends in 10 seconds leaves 10.
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  base::Error last("dial tcp " + std::string(address) + ": no address");
  // The addresses share one deadline. With 10 seconds in all, a first address that fails after 8
  // leaves 2 for the second.
  for (const auto& ep : *eps) {
    auto attempt = std::make_shared<socket_internal::Attempt>(loop, address);
    attempt->Start(ep, deadline);
    // A value to start from, since the result is assigned in the inner scope and read after it.
    base::Result<std::shared_ptr<TcpCore>> core = base::Fail(base::ErrCanceled());
    {
      // A stop while connecting closes the socket; the outcome still comes from the strand.
      std::stop_callback on_stop(stop, [&attempt] { attempt->Cancel(); });
      // A stop requested since the check above isn't lost, as the callback then runs while it is
      // being registered. Leaving the scope waits for a callback running on another thread, so its
      // reference to attempt stays valid.
      core = attempt->result.Get();
    }
    if (core) return std::make_unique<TcpConn>(std::move(*core));
    // A timeout or a cancel ends the whole dial, since both hold for the remaining addresses too.
    // Other errors, such as a refusal, move on to the next address, and the last one is reported.
    if (core.error().Is(base::ErrTimeout()) || core.error().Is(base::ErrCanceled())) return base::Fail(core.error());
    last = core.error();
  }
  return base::Fail(last);
}

}  // namespace quillmere::wire

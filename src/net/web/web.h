#pragma once
// A small HTTPS and WebSocket client over Boost.Beast: certificate and host
// name checks with SNI, request headers of the caller's, the answer of a
// refused upgrade kept readable, a message limit that can change while a
// socket is open, deadlines and cancellation on every read and write, close
// codes, and an HTTP CONNECT proxy from the environment. Every connection
// runs on a strand of a shared loop, so an open socket costs no thread; the
// handshakes block their caller, and a WebSocket reads and writes either way.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace quillmere::base {
class Loop;
}  // namespace quillmere::base

namespace quillmere::web {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A deadline of this value means none; one that passes fails the call with
// base::ErrTimeout() and closes the socket.
inline constexpr base::Clock::time_point kNoDeadline{};

// The parts of an http, https, ws or wss URL.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // the scheme's default when none was given
  std::string target;  // path and query, "/" when empty
  bool tls = false;
  std::string HostHeader() const;  // host[:port], the port only when not the default
};
base::Result<Url> ParseUrl(std::string_view url);

// An HTTP answer.
struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  // The first value of a header (names compare without case), empty when absent.
  std::string Header(std::string_view name) const;
  std::string StatusLine() const;  // "404 Not Found"
};

// On a failure after which an HTTP answer had arrived (a refused upgrade).
struct AnswerDetail : base::ErrorDetail {
  explicit AnswerDetail(Response r) : response(std::move(r)) {}
  Response response;
};

// On a failure before any byte of the request went out: nothing can have
// reached the server (no address, name lookup, connection, proxy, TLS).
struct NotSentDetail : base::ErrorDetail {};

// On a read that ended because the peer closed the WebSocket.
struct CloseDetail : base::ErrorDetail {
  CloseDetail(uint16_t c, std::string r) : code(c), reason(std::move(r)) {}
  uint16_t code;
  std::string reason;
};

// The proxy for a URL from HTTPS_PROXY / HTTP_PROXY and NO_PROXY (either
// case), as host and port; none for loopback hosts. getenv is replaceable.
struct Proxy {
  std::string host, port, authorization;  // authorization: "Basic ..." or empty
};
std::optional<Proxy> ProxyFor(const Url& url, const std::function<std::string(const char*)>& getenv);

struct Options {
  // More trusted roots in PEM, besides the system's (tests' own authority).
  std::string extra_roots_pem;
  bool proxy_from_env = true;
  base::Duration connect_timeout = std::chrono::seconds(10);
  base::Duration tls_timeout = std::chrono::seconds(10);
  base::Duration keepalive = std::chrono::seconds(15);
  // The limit of a whole HTTP request; 0 means only the caller's context.
  base::Duration request_timeout{0};
  // The longest HTTP answer body read; a longer one fails the request.
  uint64_t body_limit = uint64_t(1) << 20;
  // Dial every address of a name at once and keep the first that connects,
  // logging "<word>: %s entered at %s (%d ms, fastest of %d)".
  bool fastest_dial = false;
  std::string log_word = "relay";
  // Replace reading the environment and the name lookup (tests).
  std::function<std::string(const char*)> getenv;
  std::function<std::vector<std::string>(const std::string& host)> lookup;
  // The loop the connections run on; base::Loop::Shared() when absent. It
  // must outlive them.
  base::Loop* loop = nullptr;
};

struct Message {
  bool text = false;
  std::string data;
};

// One open WebSocket. One read at a time, blocking or not; writes from
// several tasks are queued here and leave in order.
class WebSocket {
 public:
  using ReadDone = std::function<void(base::Result<Message>)>;
  using WriteDone = std::function<void(base::Status)>;

  virtual ~WebSocket() = default;
  // The next whole message without a task waiting for it: done runs on the
  // socket's strand and must not block. Past `within` (zero or less: no
  // limit) the socket closes and the read fails with base::ErrTimeout.
  virtual void ReadAsync(base::Duration within, ReadDone done) = 0;
  // Queues one message. A write not done within `within` (zero or less: no
  // limit) fails with base::ErrTimeout and closes the socket; done (optional)
  // runs on the socket's strand.
  virtual void WriteAsync(bool text, std::string data, base::Duration within, WriteDone done) = 0;
  // Bytes queued and not yet written.
  virtual size_t Queued() = 0;
  // The next whole message. A passed deadline or an ended context closes
  // the socket: base::ErrTimeout, or the context's failure.
  virtual base::Result<Message> Read(const base::Context& ctx, base::Clock::time_point deadline = kNoDeadline) = 0;
  virtual base::Status Write(const base::Context& ctx, bool text, std::span<const uint8_t> data,
                             base::Clock::time_point deadline = kNoDeadline) = 0;
  // The largest message from the next read on; a longer one fails the read
  // and ends the socket.
  virtual void SetReadLimit(uint64_t n) = 0;
  // The closing handshake with a status and a reason, within limit; the
  // connection is dropped after it.
  virtual base::Status Close(uint16_t code, std::string_view reason,
                             base::Duration limit = std::chrono::seconds(5)) = 0;
  // The same without waiting: done (optional) runs on the socket's strand.
  virtual void CloseAsync(uint16_t code, std::string_view reason, base::Duration limit, WriteDone done) = 0;
  // Drops the connection without a closing handshake; returns at once.
  virtual void Drop() = 0;
};

// Shared by the connections made with it; safe to use from many tasks.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request on a connection of its own. Any answer is a success here,
  // whatever its status; a failure before the request went out carries
  // NotSentDetail.
  base::Result<Response> Do(const base::Context& ctx, std::string_view method, std::string_view url,
                            const Headers& headers, std::string_view body = {});
  // The same with the answer's body handed to sink piece by piece as it
  // comes, whatever its length, instead of kept in the Response; a failure
  // of the sink ends the request with that failure, which carries the
  // answer's status and headers (AnswerDetail, without the body).
  using BodySink = std::function<base::Status(std::string_view piece)>;
  base::Result<Response> Do(const base::Context& ctx, std::string_view method, std::string_view url,
                            const Headers& headers, std::string_view body, const BodySink& sink);
  // The WebSocket handshake with the given headers. A refusal carries the
  // server's answer (AnswerDetail); a failure without one carries none.
  base::Result<std::unique_ptr<WebSocket>> Dial(const base::Context& ctx, std::string_view url,
                                                const Headers& headers);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::web

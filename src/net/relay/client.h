#pragma once
// The host's relay control client: one WebSocket kept open to the relay
// under the host's room, an open request on it bringing a data socket for
// one link, and the assistants' relay messages both ways.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/context.h"
#include "core/base/json.h"
#include "core/base/tasks.h"
#include "net/relay/socket.h"
#include "net/relayaddr/relayaddr.h"
#include "net/web/web.h"

namespace quillmere::relay {

// The WebSocket client every relay socket shares: the environment's proxy,
// 10 s for the connection and for TLS, keep-alive every 15 s, and every
// address of a name dialled at once.
std::shared_ptr<web::Client> RelayWeb();

// Opens WS(base) + path with the headers (the call Try runs on each base).
// No answer: unreachable. An answer: Stamped's failure when there is one,
// else the handshake's own. With secret, a plain ws base that is not
// loopback is refused before dialling.
base::Result<std::unique_ptr<web::WebSocket>> OpenOnBase(const base::Context& ctx, web::Client& client,
                                                         const std::string& base, const std::string& path,
                                                         const web::Headers& headers, bool carries_secret);

// The wait after a control session: 1 s after one that lasted over 60 s,
// else the back-off; the next back-off is twice the wait, at most 30 s.
struct Wait {
  base::Duration wait, next_backoff;
};
Wait AfterSession(base::Duration lasted, base::Duration backoff);

class Client {
 public:
  struct Timing {
    base::Duration ping_every = std::chrono::seconds(25);
    base::Duration pong_limit = std::chrono::seconds(10);
    base::Duration control_dial = std::chrono::seconds(20);
    base::Duration data_dial = std::chrono::seconds(8);
    base::Duration send_limit = std::chrono::seconds(10);
  };

  std::shared_ptr<relayaddr::List> relay;
  std::string room;    // 64 hex digits: SHA-256 of the relay secret
  std::string secret;  // the relay secret, 64 hex digits
  // Takes one link's data socket; name is "relay:" and the id's first 8
  // characters. A serve that returns at once (the host adopting the link
  // onto its loop) leaves the link no task of its own.
  std::function<void(std::unique_ptr<Socket>, const std::string& name)> serve;
  std::function<void()> ready;                             // optional
  std::function<bool(const std::string& text)> message;    // optional: true when taken
  std::shared_ptr<web::Client> web;                        // RelayWeb() when empty
  Timing timing;

  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Control sessions one after another until ctx ends; then waits for the
  // serves still running. Every data socket ends with ctx.
  void Run(const base::Context& ctx);
  // One JSON text message on the control socket now up.
  base::Status Send(const base::Json& value);
  bool Up() const;

 private:
  base::Status Session(const base::Context& ctx);
  void OpenData(const base::Context& ctx, const std::string& id);
  web::Headers Headers() const;

  mutable std::mutex mu_;
  std::shared_ptr<web::WebSocket> conn_;
  base::TaskGroup tasks_;
};

}  // namespace quillmere::relay

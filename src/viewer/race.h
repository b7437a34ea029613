#pragma once
// Racing the ways to a host: its TCP addresses 200 ms apart, the relay after
// a delay (or at once when nothing else is left), each through a full
// handshake; the first path on which the host proved itself wins and the
// others are closed. Also the wording of link failures for people.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/tasks.h"
#include "net/relayaddr/relayaddr.h"
#include "net/wire/framer.h"
#include "viewer/handshake.h"

namespace quillmere::web {
class Client;
}  // namespace quillmere::web
namespace quillmere::relay {
class Socket;
}  // namespace quillmere::relay

namespace quillmere::viewer {

struct RaceOptions {
  std::vector<std::string> direct;  // "address:port", tried in this order
  std::string relay;                // the host's phone relay address, or empty
  base::Duration relay_delay = std::chrono::milliseconds(1500);
  base::Duration timeout = std::chrono::seconds(15);
  bool commit = true;  // write the client's finished frame on the winner
  std::function<base::Result<ClientHandshake>()> handshake;
  base::Duration handshake_limit = std::chrono::seconds(6);
  base::Duration tcp_dial = std::chrono::seconds(5);  // each TCP address's connect
  base::Duration spacing = std::chrono::milliseconds(200);
  std::shared_ptr<relayaddr::List> relays;  // the built-in list when unset
  std::shared_ptr<web::Client> web;         // the relay client's own when unset
};

struct Won {
  std::unique_ptr<wire::Framer> f;
  // f itself, when the winner is the relay's socket (a link that may move).
  relay::Socket* relay = nullptr;
  bool relayed = false;
  std::string address;  // the TCP address, or "relay"
  wire::DeviceId host_id{};
  wire::Keys keys;
};

// The paths' tasks run in tasks, which the caller joins; the race itself
// returns as soon as it has a winner or has failed.
base::Result<Won> Race(const base::Context& ctx, const RaceOptions& options, base::TaskGroup& tasks);

// The error worth showing of those collected, in their order.
base::Error PickError(const std::vector<base::Error>& errors);
// The sentence for an error.
std::string Friendly(const base::Error& error);
// "The computer didn't answer."
const base::Error& ErrNoAnswer();
// "No address to try."
const base::Error& ErrNoAddress();

// A TCP connection to the address within the limit, Nagle's delay off, as a carrier.
base::Result<std::unique_ptr<wire::Framer>> DialTCP(const base::Context& ctx, const std::string& address,
                                                    base::Duration limit);
// The relay's data socket for a phone relay address. The access key goes
// only to the list's own bases, or to another base over TLS.
base::Result<std::unique_ptr<relay::Socket>> DialRelay(const base::Context& ctx,
                                                       const std::shared_ptr<relayaddr::List>& relays,
                                                       const std::string& url,
                                                       const std::shared_ptr<web::Client>& web = nullptr);

// The first of the addresses to take a connection; its address beside it.
struct FirstDialed {
  std::unique_ptr<wire::Framer> f;
  std::string address;
};
base::Result<FirstDialed> FirstTCP(const base::Context& ctx, const std::vector<std::string>& addresses,
                                   base::Duration limit, base::TaskGroup& tasks,
                                   base::Duration spacing = std::chrono::milliseconds(200));

// "address:port", the address in brackets when it holds a colon.
std::string JoinAddress(const std::string& address, int port);

}  // namespace quillmere::viewer

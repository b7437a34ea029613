#pragma once
// Pairing this computer with another by the 8-character code the other one
// shows, the way a phone pairs: the user picks a nearby computer, types an
// address or pastes the pairing link; one handshake with the code, the
// host's information and this viewer's device key, and the host is saved
// in the viewer store.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "net/relayaddr/relayaddr.h"
#include "viewer/store.h"

namespace quillmere::web {
class Client;
}  // namespace quillmere::web

namespace quillmere::viewer {

// What pairing knows of the host before it starts.
struct PairTarget {
  std::string id;    // 32 lower-case hex digits, or empty
  std::string name;
  std::vector<std::string> addresses;  // IP addresses without port
  int port = kDefaultPort;
  std::string code;  // normalised, 8 characters, or empty
  std::string room;  // the relay room, 64 lower-case hex digits, or empty
  std::string os;
  bool cpace = false;  // the host pairs with CPace (mode 2)
  bool operator==(const PairTarget&) const = default;
};

// What the user typed: a "pemberlock://pair?" link or an address.
base::Result<PairTarget> ParsePairInput(std::string_view input);
// A pairing-methods field that lists "2".
bool PairsWithCPace(std::string_view field);
// The phone relay address in text, or "" when it is not one.
std::string CleanRelayURL(std::string_view text);
// The code as the host shows it, normalised; "" when it is not 8 characters.
std::string NormalizeCode(std::string_view typed);

// The object this viewer introduces itself with (CLIENT_INFO).
using Identity = std::function<base::Json()>;

struct PairOptions {
  std::shared_ptr<relayaddr::List> relays;  // the built-in list when unset
  std::shared_ptr<web::Client> web;         // for the relay dial; the relay's own when unset
  base::Duration tcp_with_relay = std::chrono::milliseconds(3500);
  base::Duration tcp_alone = std::chrono::seconds(8);
  base::Duration relay_dial = std::chrono::seconds(12);
  base::Duration handshake = std::chrono::seconds(8);
  base::Duration exchange = std::chrono::seconds(5);
  base::Duration after_intro = std::chrono::milliseconds(200);
};

// The whole exchange; gives the saved entry. Failures are sentences for the
// page and change nothing in the store.
base::Result<viewer::Host> Pair(const base::Context& ctx, Store& store, std::string_view code,
                                const Identity& identity, const PairTarget& target,
                                const PairOptions& options = {});

}  // namespace quillmere::viewer

#pragma once
// Whether the other end of a connection on 127.0.0.1 runs as this program's
// user. Other users signed in to the same computer reach 127.0.0.1 too, so
// local servers ask this before trusting a peer.
//
// Every question fails closed: when the system's connection table cannot be
// read the answer is no (logged once), since a yes would let every local
// user in.

#include <functional>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace quillmere::loopback {

// One row of the system's TCP table that concerns 127.0.0.1.
struct TcpSocket {
  int local = 0;           // local port
  int remote = 0;          // remote port, 0 for a listener
  bool listening = false;
  bool mine = false;       // the owning process runs as this program's user
  bool known = true;       // false when the system gave no owner it could tell (mine is then false)

  bool operator==(const TcpSocket&) const = default;
};

using TcpTable = base::Result<std::vector<TcpSocket>>;

// The system's table now.
TcpTable TcpSockets();
// The rows for the one connection from client_port to server_port (at most
// one where the system looks a connection up; else the whole table).
TcpTable ClientSockets(int client_port, int server_port);

// The rows of the listeners (the whole table where the system gives no fewer).
TcpTable ListenerSockets();

// How long the table is read again for a connection it can't tell yet (no
// row for it, or a row whose owner can't be read): the system's table can lag
// behind a connection just made, and gives no owner for a moment. Each wait
// is twice the one before, from `step`; after `within` the connection is
// taken for another user's. A connection the table tells is answered at once.
struct Patience {
  base::Duration step = std::chrono::milliseconds(5);
  base::Duration within = std::chrono::milliseconds(500);
};

// Whether the client end of the local connection from client_port to
// server_port belongs to this user; no when it is not in the table, or its
// owner can't be told, within the patience.
bool ClientIsOurs(int client_port, int server_port, const Patience& patience = {});
// The same over the rows that read() gives at each reading.
bool ClientIsOursReading(const std::function<TcpTable()>& read, int client_port, int server_port,
                         const Patience& patience);
// Whether the listener on 127.0.0.1 at port belongs to this user; no when
// nothing listens there.
bool ListenerIsOurs(int port);

// What one reading says of a connection's client end: ours; not ours (another
// user's, or the table can't be read); or not told yet (no row, or no owner).
enum class Told { kOurs, kNotOurs, kNotYet };
Told ClientToldIn(const TcpTable& table, int client_port, int server_port);

// The same questions over a listing already taken.
bool ClientIsOursIn(const TcpTable& table, int client_port, int server_port);
bool ListenerIsOursIn(const TcpTable& table, int port);

}  // namespace quillmere::loopback

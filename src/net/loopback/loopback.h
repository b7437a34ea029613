#pragma once
// Whether the other end of a connection on 127.0.0.1 runs as this program's
// user. Other users signed in to the same computer reach 127.0.0.1 too, so
// local servers ask this before trusting a peer.
//
// Every question fails closed: when the system's connection table cannot be
// read the answer is no (logged once), since a yes would let every local
// user in.

#include <vector>

#include "core/base/error.h"

namespace quillmere::loopback {

// One row of the system's TCP table that concerns 127.0.0.1.
struct TcpSocket {
  int local = 0;           // local port
  int remote = 0;          // remote port, 0 for a listener
  bool listening = false;
  bool mine = false;       // the owning process runs as this program's user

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

// Whether the client end of the local connection from client_port to
// server_port belongs to this user; no when it is not in the table.
bool ClientIsOurs(int client_port, int server_port);
// Whether the listener on 127.0.0.1 at port belongs to this user; no when
// nothing listens there.
bool ListenerIsOurs(int port);

// The same questions over a listing already taken.
bool ClientIsOursIn(const TcpTable& table, int client_port, int server_port);
bool ListenerIsOursIn(const TcpTable& table, int port);

}  // namespace quillmere::loopback

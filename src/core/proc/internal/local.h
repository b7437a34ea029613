#pragma once
// The platform's part of the local sockets' serving end: the address, the
// bind that leaves the file owner-only, and who the peer is.

#include <string>

#include "core/proc/local_socket.h"

namespace quillmere::proc::local::internal {

base::Result<Protocol::endpoint> Endpoint(const std::string& path);
// Removes an old socket file at path, then binds and listens there.
base::Status BindAndListen(Acceptor& acceptor, const std::string& path);
// Keeps an accepted socket from the programs this one starts.
void NotInherited(intptr_t handle);
// Whether the process at the other end of a connected socket runs as this
// program's user; no when that cannot be learnt.
bool PeerIsUs(intptr_t handle);

}  // namespace quillmere::proc::local::internal

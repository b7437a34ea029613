#pragma once
// What the sockets need of the platform beyond Asio's portable calls: that no
// child process inherits a socket, how a listening socket holds its port, and
// the system's own texts for failures. One file per platform.

#include <functional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "core/base/error.h"
#include "core/base/loop.h"

namespace quillmere::wire {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using boost::system::error_code;

// Opens the socket for the protocol, never inherited by a child process.
error_code Open(tcp::socket& s, const tcp& protocol);
error_code Open(tcp::acceptor& s, const tcp& protocol);
error_code Open(udp::socket& s, const udp& protocol);

// Before bind: the port is this socket's alone (Windows: exclusive use) and
// can be taken again while connections of an earlier listener linger (Linux).
error_code PrepareListener(tcp::acceptor& a);

// The next connection, opened as Open does, handed over on the strand.
using AcceptHandler = std::function<void(error_code, tcp::socket)>;
void AsyncAccept(tcp::acceptor& a, const base::Loop::Strand& strand, AcceptHandler done);

// "op path: <the system's text>", keeping the system's code reachable.
base::Error SystemError(const error_code& ec, std::string_view op, std::string_view path = {});
// The same for a code of the system's own category (errno, or a Windows code).
base::Error OsError(int code, std::string_view op, std::string_view path);
// "lookup host: <the resolver's text>".
base::Error LookupError(const error_code& ec, std::string_view host);

}  // namespace quillmere::wire

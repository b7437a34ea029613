// Windows: sockets marked not inheritable once made or accepted (a child is
// started with an explicit list of handles anyway), listeners that hold
// their port exclusively, and the system's texts for its error codes.

#include <winsock2.h>
#include <windows.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detail/socket_option.hpp>

#include "core/base/windows_error.h"
#include "net/wire/native_socket.h"

namespace quillmere::wire {

namespace {

template <class Socket, class Protocol>
error_code OpenNoInherit(Socket& s, const Protocol& p) {
  error_code ec;
  s.open(p, ec);
  if (!ec) SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(s.native_handle())), HANDLE_FLAG_INHERIT, 0);
  return ec;
}

}  // namespace

error_code Open(tcp::socket& s, const tcp& protocol) { return OpenNoInherit(s, protocol); }
error_code Open(tcp::acceptor& s, const tcp& protocol) { return OpenNoInherit(s, protocol); }
error_code Open(udp::socket& s, const udp& protocol) { return OpenNoInherit(s, protocol); }

error_code PrepareListener(tcp::acceptor& a) {
  // No other socket may take the port while this one holds it.
  using ExclusiveAddressUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  error_code ec;
  a.set_option(ExclusiveAddressUse(true), ec);
  return ec;
}

void AsyncAccept(tcp::acceptor& a, const base::Loop::Strand& strand, AcceptHandler done) {
  a.async_accept(boost::asio::bind_executor(strand, [done = std::move(done)](error_code ec, tcp::socket s) {
    if (!ec) SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(s.native_handle())), HANDLE_FLAG_INHERIT, 0);
    done(ec, std::move(s));
  }));
}

base::Error OsError(int code, std::string_view op, std::string_view path) {
  return base::WindowsError(DWORD(code), op, path);
}

// The resolver's codes on Windows are getaddrinfo's own (WSAHOST_NOT_FOUND, ...).
base::Error LookupError(const error_code& ec, std::string_view host) {
  return base::WindowsError(DWORD(ec.value()), "lookup " + std::string(host));
}

}  // namespace quillmere::wire

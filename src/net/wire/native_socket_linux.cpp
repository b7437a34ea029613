// Linux: sockets made and accepted with close-on-exec set in the same call,
// so a process started meanwhile on another thread never holds one.

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/bind_executor.hpp>

#include "core/base/format.h"
#include "net/wire/native_socket.h"

namespace quillmere::wire {

namespace {

template <class Socket, class Protocol>
error_code OpenCloexec(Socket& s, const Protocol& p) {
  const int fd = ::socket(p.family(), p.type() | SOCK_CLOEXEC, p.protocol());
  if (fd < 0) return error_code(errno, boost::system::system_category());
  error_code ec;
  s.assign(p, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// The resolver's failure back as getaddrinfo's code, for its text.
int AddrinfoCode(const error_code& ec) {
  namespace e = boost::asio::error;
  if (ec == e::host_not_found) return EAI_NONAME;
  if (ec == e::host_not_found_try_again) return EAI_AGAIN;
  if (ec == e::no_recovery) return EAI_FAIL;
  if (ec == e::service_not_found) return EAI_SERVICE;
  if (ec == e::socket_type_not_supported) return EAI_SOCKTYPE;
  if (ec == e::invalid_argument) return EAI_BADFLAGS;
  if (ec == e::address_family_not_supported) return EAI_FAMILY;
  if (ec == e::no_memory) return EAI_MEMORY;
  return EAI_SYSTEM;
}

}  // namespace

error_code Open(tcp::socket& s, const tcp& protocol) { return OpenCloexec(s, protocol); }
error_code Open(tcp::acceptor& s, const tcp& protocol) { return OpenCloexec(s, protocol); }
error_code Open(udp::socket& s, const udp& protocol) { return OpenCloexec(s, protocol); }

error_code PrepareListener(tcp::acceptor& a) {
  error_code ec;
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.non_blocking(true, ec);  // AsyncAccept's accept4 must not block
  return ec;
}

// Asio's accept gives no way to pass SOCK_CLOEXEC: wait until a connection
// is ready and take it with accept4.
void AsyncAccept(tcp::acceptor& a, const base::Loop::Strand& strand, AcceptHandler done) {
  a.async_wait(tcp::acceptor::wait_read,
               boost::asio::bind_executor(strand, [&a, strand, done = std::move(done)](error_code ec) mutable {
                 tcp::socket s(a.get_executor());
                 if (ec) return done(ec, std::move(s));
                 const int fd = ::accept4(a.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
                 if (fd < 0) {
                   const int err = errno;
                   if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
                     return AsyncAccept(a, strand, std::move(done));
                   }
                   return done(error_code(err, boost::system::system_category()), std::move(s));
                 }
                 error_code aec;
                 const tcp protocol = a.local_endpoint(aec).protocol();
                 if (!aec) s.assign(protocol, fd, aec);
                 if (aec) ::close(fd);
                 done(aec, std::move(s));
               }));
}

base::Error OsError(int code, std::string_view op, std::string_view path) {
  return base::Error::FromErrno(code, op, path);
}

base::Error LookupError(const error_code& ec, std::string_view host) {
  return base::Error(base::Sprintf("lookup %s: %s", host, gai_strerror(AddrinfoCode(ec))));
}

}  // namespace quillmere::wire

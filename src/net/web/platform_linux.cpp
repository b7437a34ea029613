/*
 * Turns on keep-alive through socket options and takes the trusted roots from OpenSSL's default
 * locations.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "net/web/platform.h"

namespace quillmere::web {

void SetKeepAlive(boost::asio::ip::tcp::socket::native_handle_type socket, base::Duration interval) {
  const int on = 1;
  // These options count whole seconds, so 1500 ms becomes 1.
  const int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  // Best effort: a socket without keep-alive still works.
  (void)setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  (void)setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

base::Status LoadSystemRoots(SSL_CTX* ctx) {
  // The environment variables SSL_CERT_FILE and SSL_CERT_DIR can override these paths.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return base::Fail("tls: the system's trusted roots cannot be read");
  return base::Ok();
}

}  // namespace quillmere::web

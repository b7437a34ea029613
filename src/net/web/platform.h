#pragma once
// What the web client needs of the platform.

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/base/error.h"
#include "core/base/format.h"

namespace quillmere::web {

// TCP keep-alive probes every interval on a connected socket.
void SetKeepAlive(boost::asio::ip::tcp::socket::native_handle_type socket, base::Duration interval);

// The platform's trusted root certificates into the TLS context.
base::Status LoadSystemRoots(SSL_CTX* ctx);

}  // namespace quillmere::web

#pragma once
// What the web client needs of the platform.

#include <openssl/ssl.h>

#include "base/error.h"
#include "base/format.h"

namespace quillmere::web {

// TCP keep-alive probes every interval on a connected socket.
#if defined(_WIN32)
void SetKeepAlive(unsigned long long socket, base::Duration interval);
#else
void SetKeepAlive(int socket, base::Duration interval);
#endif

// The platform's trusted root certificates into the TLS context.
base::Status LoadSystemRoots(SSL_CTX* ctx);

}  // namespace quillmere::web

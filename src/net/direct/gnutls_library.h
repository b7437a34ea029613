#pragma once
// GnuTLS as the direct path reaches it. On Linux it is opened when the first
// direct path makes its identity rather than when the program starts: the
// library and its tree are a third of the objects a command would otherwise
// load before it does anything; the calls the path and the QUIC library make
// are defined there and go to the library once opened. The Windows program
// carries the library linked in, like its other libraries.

#include "core/base/error.h"

namespace quillmere::direct {

// Opens the library once; the failure names it. Every TLS call comes after it.
base::Status LoadGnutls();

// gnutls_free, which the headers declare as a variable of the library.
void GnutlsFree(void* p);

}  // namespace quillmere::direct

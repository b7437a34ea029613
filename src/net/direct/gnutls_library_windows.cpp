// The library is linked in, not a DLL: its variables, gnutls_free among
// them, are its own symbols rather than a DLL's imports.
#define GNUTLS_INTERNAL_BUILD
#include <gnutls/gnutls.h>

#include "net/direct/gnutls_library.h"

namespace quillmere::direct {

// Nothing to open.
base::Status LoadGnutls() { return base::Ok(); }

void GnutlsFree(void* p) { gnutls_free(p); }

}  // namespace quillmere::direct

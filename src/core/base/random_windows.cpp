/*
 * Fills the span from the system generator and aborts on failure.
 */
#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

#include "core/base/bytes.h"

namespace quillmere::base {

void SecureRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // The length parameter is a 32-bit ULONG, so large spans go in pieces: 3 GiB takes three
    // calls.
    const ULONG n = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1u << 30));
    if (BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      std::fprintf(stderr, "secure random source failed\n");
      std::abort();
    }
    done += n;
  }
}

}  // namespace quillmere::base

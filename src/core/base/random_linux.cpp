/*
 * Fills the whole span from the kernel, asking again after a short read or a signal, and aborts on
 * other errors so no caller continues with unfilled bytes.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/base/bytes.h"

namespace quillmere::base {

void SecureRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "secure random source failed (errno %d)\n", errno);
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace quillmere::base

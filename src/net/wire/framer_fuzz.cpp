// Fuzz target: a byte stream from a peer read as frames. The first byte picks
// the largest frame (256 before the handshake is the usual case) and the
// second how the stream splits its reads.

#include <cstdlib>

#include "net/wire/fake_stream.h"
#include "net/wire/framer.h"
#include "net/wire/fuzz.h"

namespace quillmere::wire {

int FuzzReadFrame(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t limits[] = {256, 0, 1, 17, 4096, 65536, 1 << 20, 256};
  const int64_t max = limits[data[0] % 8];
  FakeStream stream(std::span<const uint8_t>(data + 2, size - 2), data[1] % 16);
  StreamFramer framer(stream, max);
  const int64_t limit = max > 0 ? max : kDefaultMaxFrame;
  size_t total = 0;
  for (;;) {
    auto frame = framer.ReadFrame();
    if (!frame) break;
    if (int64_t(frame->size()) > limit) std::abort();
    total += 4 + frame->size();
    if (total != stream.consumed()) std::abort();
  }
  return 0;
}

}  // namespace quillmere::wire

#ifdef QM_FUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quillmere::wire::FuzzReadFrame(data, size);
}
#endif

// Fuzz target: datagrams from anyone on the network read as STUN answers.

#include <cstdlib>

#include "net/stun/stun.h"

namespace quillmere::stun {

int FuzzParseResponse(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto m = Parse(in);
  if (m && !LooksLikeStun(in)) std::abort();
  auto r = ParseResponse(in);
  if (r && !m) std::abort();
  return 0;
}

}  // namespace quillmere::stun

#ifdef QM_FUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quillmere::stun::FuzzParseResponse(data, size);
}
#endif
